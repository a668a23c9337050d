"""Inspecting and changing single stored objects from Python: delete's refusals, reference counts,
addresses, types, the singleton test, type info, renamed members, assign and touch, and touch and
rename_field against another asyncio task's open atomic context. Each test runs in fresh
interpreters over its own root folder; the memo types come from memo_shapes and embedded_shapes,
so that every process finds the same stored classes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio
import memo_shapes as m
import embedded_shapes as e
halvek._init({root!r}, {{"autocommit": False}})
PENDING = "Object instance does not exist yet (did you forget to use hvk.materialized(self) in constructor ?)"
OTHER_TASK = "hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() to serialize halvek mutations"

def in_init(check):
    # runs check on a Hooked object while its initialiser runs: the object is pending
    seen = []
    m.HOOK[0] = lambda self: seen.append(check(self))
    made = m.Hooked()
    m.HOOK[0] = lambda self: None
    return made, seen[0]
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_delete_refuses_all_but_a_mutable_memo_object_and_changes_nothing(tmp_path):
    ids = fresh("""
        halvek.open("px")
        root = m.Root()
        root.frozen = m.Frozen(1)
        root.whole = e.Whole(part=e.Part(x=2))
        root.index = halvek.index()
        root.items = [1, 2]
        root.mapping = {"k": 3}
        for value, name in [(root.frozen, "memo_shapes.Frozen"),
                            (root.whole.part, "embedded_shapes.Part.__halvek_embedded_view__"),
                            (root.index, "Index"), (root.items, "List"),
                            (root.mapping, "Dict"), (5, "int")]:
            raises(TypeError, "delete() supports mutable memo objects only, not " + name, halvek.delete, value)
        raises(RuntimeError, "Type unsupported by halvek: complex", halvek.delete, 1j)

        held, gone = m.Item(n=1), m.Item(n=2)
        root.held = held
        raises(RuntimeError, "Cannot delete a memo object with references", halvek.delete, held)
        gone_id = halvek.uuid(gone)
        halvek.delete(gone)
        halvek.commit()
        print(gone_id)
        halvek.close()
        """, tmp_path).split()
    fresh(f"""
        halvek.open("px", "r")
        root = m.Root()
        assert (root.frozen.x, root.whole.part.x, list(root.items), dict(root.mapping)) == (1, 2, [1, 2], {{"k": 3}})
        assert len(root.index) == 0 and root.held.n == 1
        assert not halvek.exists({ids[0]!r})
        raises(RuntimeError, "Invalid UUID or object has been deleted", halvek.fetch, {ids[0]!r})
        halvek.close()
        """, tmp_path)


def test_getrefcount_by_kind(tmp_path):
    fresh("""
        halvek.open("px")
        class Unknown:
            pass
        Unknown = halvek._wrap_memo_type(Unknown)
        target = m.Item(a=1)
        counts = [halvek.getrefcount(target)]
        holder = m.Item(r=target)
        counts.append(halvek.getrefcount(target))
        # queued tag changes are counted
        halvek.tags(target).add("t1")
        counts.append(halvek.getrefcount(target))
        halvek.tags(target).add("t2", "t3")
        counts.append(halvek.getrefcount(target))
        halvek.tags(target).remove("t1")
        counts.append(halvek.getrefcount(target))
        del holder.r
        counts.append(halvek.getrefcount(target))
        assert counts == [0, 1, 2, 4, 3, 2], counts

        # a view counts its root's references
        part = e.Part(x=1, inner=e.Part(x=2))
        whole = e.Whole(part=part)
        m.Root().whole = whole
        assert [halvek.getrefcount(v) for v in (whole, part, whole.part.inner)] == [1, 1, 1]
        # a memo type: its class records' counts; none in a prefix that has no class for it
        assert halvek.getrefcount(m.Item) > 0 and halvek.getrefcount(Unknown) == 0
        # a pending object answers from its initializer
        assert in_init(halvek.getrefcount)[1] == 0
        raises(RuntimeError, "Unable to retrieve ref count for type: int", halvek.getrefcount, 5)
        raises(RuntimeError, "Unable to retrieve ref count for type: type", halvek.getrefcount, int)
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        whole = m.Root().whole
        assert halvek.getrefcount(whole) == halvek.getrefcount(whole.part) == 1
        halvek.close()
        """, tmp_path)


def test_address_type_singleton_and_type_info(tmp_path):
    fresh("""
        halvek.open("px")
        item, frozen = m.Item(a=1), m.Frozen(2)
        whole = e.Whole(part=e.Part(x=1, inner=e.Part(x=2)), n=3)
        m.Root().whole = whole
        root_address, part_address = halvek.get_address(whole), halvek.get_address(whole.part)
        inner_address = halvek.get_address(whole.part.inner)
        assert root_address < part_address < inner_address, (root_address, part_address, inner_address)
        assert halvek.get_address(whole.part) == part_address and halvek.get_address(item) != root_address
        assert in_init(lambda o: raises(RuntimeError, PENDING, halvek.get_address, o))[1] is None

        for value, expected in [(5, int), (item, m.Item), (frozen, m.Frozen), (whole.part, e.Part),
                                (m.Item, type)]:
            assert halvek.get_type(value) is expected, (value, expected)
        assert in_init(halvek.get_type)[1] is m.Hooked

        assert halvek.is_singleton(m.Root()) is True
        assert halvek.is_singleton(item) is False and halvek.is_singleton(frozen) is False
        Scoped = halvek._wrap_memo_type(type("Scoped", (), {}), prefix="scope", singleton=True)
        assert halvek.get_type_info(Scoped) == {"singleton": True, "prefix": "scope"}
        for bad in (int, item, 5):
            raises(TypeError, "Invalid argument type", halvek.get_type_info, bad)
        raises(RuntimeError, "Unable to retrieve address for type: int", halvek.get_address, 5)
        raises(TypeError, "Invalid argument type", halvek.is_singleton, 5)

        import sys, types
        sys.modules["gone"] = types.ModuleType("gone")
        Lost = halvek._wrap_memo_type(type("Lost", (), {"__module__": "gone"}))
        m.Root().lost = Lost()
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        class Base:
            pass
        Base = halvek._wrap_memo_type(Base, id="halvek-software/halvek/MemoBase")
        halvek.open("px", "r")
        root = m.Root()
        try:
            halvek.get_type(root.lost)
        except halvek.ClassNotFoundError as error:
            # the error's text is the log text, which ends with the message
            assert "Could not find type: Lost\\n" in str(error), str(error)
        else:
            raise AssertionError("no ClassNotFoundError")
        assert halvek.get_type(root.whole.part) is e.Part
        halvek.close()
        """, tmp_path)


def test_objects_of_a_closed_prefix_refuse_inspection(tmp_path):
    fresh("""
        halvek.open("px")
        item, root = m.Item(a=1), m.Root()
        root.whole = e.Whole(part=e.Part(x=1))
        part = root.whole.part
        halvek.commit()
        halvek.open("other")
        halvek.close("px")
        gone = "Object is no longer accessible"
        for call, value, text in [(halvek.getrefcount, item, gone), (halvek.getrefcount, part, gone),
                                  (halvek.get_address, item, gone), (halvek.get_address, part, gone),
                                  (halvek.touch, item, gone), (halvek.is_singleton, root, gone),
                                  (halvek.get_type, item, gone), (halvek.get_type, part, "Object instance inaccessible")]:
            raises(RuntimeError, text, call, value)
        assert halvek.getrefcount(m.Item) == 0, "no open prefix has the class"
        halvek.close()
        """, tmp_path)


def test_rename_field_reads_old_values_under_the_new_name(tmp_path):
    fresh("""
        halvek.open("px")
        m.Root().item = item = m.Item(a=1, keep=2)
        halvek.commit()
        halvek.rename_field(m.Item, "a", "b")
        assert (item.b, item.keep) == (1, 2) and not hasattr(item, "a")
        class Never:
            pass
        Never = halvek._wrap_memo_type(Never)
        for call, error, text in [
            (lambda: halvek.rename_field(5, "a", "b"), TypeError, "First argument must be a type"),
            (lambda: halvek.rename_field(Never, "a", "b"), RuntimeError, "Class not found: __main__.Never"),
            (lambda: halvek.rename_field(m.Item, "missing", "c"), RuntimeError, "Field missing not found in class Item"),
            (lambda: halvek.rename_field(m.Item, "b", "keep"), RuntimeError, "Field keep already exists in class Item"),
        ]:
            raises(error, text, call)
        r = halvek.begin_read_only()
        raises(RuntimeError, "halvek read_only context forbids mutation", halvek.rename_field, m.Item, "b", "c")
        r.close()
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        item = m.Root().item
        assert (item.b, item.keep) == (1, 2) and not hasattr(item, "a") and not hasattr(item, "c")
        raises(RuntimeError, "Unable to update the read-only prefix: px", halvek.rename_field, m.Item, "b", "c")
        assert item.b == 1
        halvek.close()
        """, tmp_path)


def test_assign_and_touch(tmp_path):
    fresh("""
        halvek.open("px")
        class Narrow:
            __slots__ = ("x",)
        a, b, narrow, last = m.Item(), m.Item(), Narrow(), m.Item()
        assert halvek.assign(a, b, x=1, y=2) is None
        assert (a.x, a.y, b.x, b.y) == (1, 2, 1, 2)
        raises(RuntimeError, "Failed to set attribute 'y'", halvek.assign, a, narrow, last, x=3, y=4)
        # the writes before the failing one stay; later targets get nothing
        assert (a.x, a.y, narrow.x) == (3, 4, 3) and not hasattr(last, "x")
        assert halvek.assign() is None and halvek.assign(a) is None and a.x == 3

        m.Root().a = a
        halvek.commit()
        state = halvek.get_state_num("px")
        halvek.commit()
        assert halvek.get_state_num("px") == state, "nothing changed"
        halvek.touch(a, m.Frozen(1))
        halvek.commit()
        assert halvek.get_state_num("px") == state + 1, "a touched object is committed"
        touched = halvek._select_mod_candidates(halvek.find(m.Item), (state, state))
        assert halvek.uuid(a) in [halvek.uuid(o) for o in touched]

        raises(TypeError, "Invalid argument type", halvek.touch, 1)
        raises(TypeError, "Invalid argument type", halvek.touch, a, 1)
        r = halvek.begin_read_only()
        raises(RuntimeError, "halvek read_only context forbids mutation", halvek.touch, a)
        r.close()
        # a pending object is skipped
        assert in_init(halvek.touch)[1] is None
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_touch_and_rename_field_inside_another_tasks_async_atomic(tmp_path):
    fresh("""
        halvek.open("px")
        o = m.Item(x=1)
        m.Root().o = o
        halvek.commit()
        state = halvek.get_state_num("px")

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            o.x = 10
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            raises(RuntimeError, OTHER_TASK, halvek.touch, o)
            raises(RuntimeError, OTHER_TASK, halvek.rename_field, m.Item, "x", "y")
            done.set()

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))

        asyncio.run(main())
        # the cancel took back the owner's write, and the refused calls changed nothing
        assert o.x == 1 and not hasattr(o, "y")
        halvek.commit()
        assert halvek.get_state_num("px") == state
        # once the context is gone, the same calls pass
        halvek.touch(o)
        halvek.rename_field(m.Item, "x", "y")
        halvek.commit()
        assert o.y == 1 and halvek.get_state_num("px") == state + 1
        halvek.close()
        """, tmp_path)
