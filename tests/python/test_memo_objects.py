"""Memo objects from Python: creating, initialising, reading and writing them, singletons,
immutable objects, identity and delete, ids, and their stored members seen by a second process.
Each test runs in fresh interpreters over its own root folder (one workspace per process); the
memo types come from memo_shapes, so that every process finds the same stored classes."""
import os
import textwrap

import pytest

from fresh import run_fresh

PRELUDE = """
import datetime, decimal
import memo_shapes as m
root = {root!r}
halvek._init(root, {{"autocommit": False}})
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_members_of_every_kind_read_back_in_another_process(tmp_path):
    fresh("""
        halvek.open("px")
        root = m.Root()
        target = m.Item(name="target")
        values = dict(i=5, neg=-7, f=2.5, s="h\\u00e9llo", none=None, yes=True, no=False, b=b"a\\x00b",
                      d=datetime.date(2024, 2, 29),
                      dt=datetime.datetime(2024, 3, 1, 12, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
                      dec=decimal.Decimal("1.25"), ref=target)
        for name, value in values.items():
            setattr(root, name, value)
        root.cold = m.Cold(3)
        root.secret = m.Secretive()
        assert root.ref is target and root.i == 5
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        root = m.Root()
        expected = dict(i=5, neg=-7, f=2.5, s="h\\u00e9llo", none=None, yes=True, no=False, b=b"a\\x00b",
                        d=datetime.date(2024, 2, 29),
                        dt=datetime.datetime(2024, 3, 1, 10, 30, tzinfo=datetime.timezone.utc),
                        dec=decimal.Decimal("1.25"))
        for name, value in expected.items():
            got = getattr(root, name)
            assert got == value and type(got) is type(value), (name, got, value)
        assert root.ref.name == "target" and type(root.ref) is m.Item
        assert root.ref is root.ref, "one Python object per cached stored object"
        assert root.cold is not root.cold and root.cold == root.cold, "no_cache: a new object per read"
        assert root.secret.kept == 1 and not hasattr(root.secret, "_X__t"), "plain attributes are not stored"
        assert m.Root.INIT_RUNS == 0, "the stored singleton is not initialised again"
        raises(AttributeError, "Cannot modify read-only prefix: px", setattr, root, "i", 6)
        assert root.i == 5
        # a type whose class the prefix lacks cannot make one there: the error survives the
        # failed object's deallocation
        raises(RuntimeError, "Unable to update the read-only prefix: px", m.Declared)
        halvek.close()
        """, tmp_path)


def test_life_cycle(tmp_path):
    fresh("""
        halvek.open("px")
        s = m.Secretive()
        assert s._X__t == "plain" and s.kept == 1
        assert "_X__t" not in s.__dict__ and "_X__t" not in dir(s)
        d = s.__dict__
        d["kept"] = 2
        assert s.kept == 1 and s.__dict__ == {"kept": 1}, "__dict__ is a copy"
        assert "kept" in dir(s) and "__dict__" not in dir(s)
        assert str(s) == "<Secretive instance uuid=" + halvek.uuid(s) + ">"

        # a failed initialiser leaves the object expired; what it wrote is not stored
        try:
            m.Failing()
        except ValueError:
            pass
        else:
            raise AssertionError("the initialiser's error was lost")
        class Grab(Exception): pass
        def keep(obj):
            obj.a = 1
            raise Grab(obj)
        m.HOOK[0] = keep
        try:
            m.Hooked()
        except Grab as grabbed:
            expired = grabbed.args[0]
        raises(halvek.ReferenceError, "Memo instance expired", getattr, expired, "a")
        raises(halvek.ReferenceError, "Memo instance expired", setattr, expired, "a", 2)
        raises(halvek.ReferenceError, "Memo instance expired", str, expired)

        # unsupported values and deleted members
        item = m.Item(a=1)
        raises(AttributeError, "Unsupported attribute type", setattr, item, "f", 1 + 2j)
        assert not hasattr(item, "f") and item.a == 1
        del item.a
        raises(AttributeError, "'memo_shapes.Item' object has no attribute 'a'", getattr, item, "a")

        # a declared field never set falls back to the class attribute, else AttributeError
        declared = m.Declared()
        assert declared.b == "class default"
        raises(AttributeError, "'memo_shapes.Declared' object has no attribute 'a'", getattr, declared, "a")
        assert m.Declared(a=4).a == 4

        # a subclass that was not wrapped is refused
        class Sub(m.Item): pass
        raises(RuntimeError, "Not a registered memo type: Sub", Sub)

        desc = halvek.describe(item)
        assert list(desc) == ["field_layout", "uuid", "type", "size_of", "protected_fields", "field_offset_range"]
        assert desc["uuid"] == halvek.uuid(item) and desc["type"] == "Item" and desc["size_of"] > 0
        assert set(desc["field_layout"]) == {"pos_vt", "index_vt", "kv_index"}
        raises(TypeError, "Invalid argument type", halvek.describe, 5)
        assert halvek.is_memo(item) and halvek.is_memo(m.Item) and halvek.is_memo(m.Frozen)
        assert not halvek.is_memo(5) and not halvek.is_memo(int)
        raises(TypeError, "is_memo requires 1 argument", halvek.is_memo)
        raises(TypeError, "get_schema: type expected", halvek.get_schema, item)
        raises(TypeError, "Expected a memo type", halvek.get_schema, int)
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        assert halvek.get_schema(m.Secretive) == {"kept": {"primary_type": int, "all_types": [int]}}
        halvek.close()
        """, tmp_path)


def test_schema_shows_stored_collections_as_their_native_types(tmp_path):
    fresh("""
        halvek.open("px")
        m.Item(l=[1], d={"k": 1}, t=(1,), st={1}, hl=halvek.list([2]), ht=halvek.tuple([1]), n=1)
        primary = {name: cell["primary_type"] for name, cell in halvek.get_schema(m.Item).items()}
        assert primary == {"l": list, "d": dict, "t": tuple, "st": set, "hl": list, "ht": tuple, "n": int}, primary
        """, tmp_path)


def test_member_reads_follow_new_members_other_prefixes_rewraps_and_reopens(tmp_path):
    fresh("""
        def read(obj):
            # the same str object names the member at every read
            try:
                return obj.late
            except AttributeError:
                return "missing"
        halvek.open("pa")
        a = m.Item(x=1)
        assert read(a) == "missing"
        a.late = None
        assert read(a) is None
        a.late = 2
        assert read(a) == 2, "the member's regular slot, added after its packed one was read"
        # the same class in another prefix, its members in other slots
        halvek.open("pb")
        b = m.Item(y=0, late=3)
        assert [read(a), read(b), read(a), read(b)] == [2, 3, 2, 3]
        # the class wrapped again: a new memo type over the same stored class
        Again = halvek._wrap_memo_type(m.Item.__bases__[0])
        c = Again(late=4)
        assert [read(c), read(b)] == [4, 3]
        ids = [halvek.uuid(a), halvek.uuid(b)]
        # held by their prefixes' singletons: unreferenced, the reopenings would collect them
        m.Placed("pa").a, m.Placed("pb").b = a, b
        halvek.commit()
        halvek.close()
        # both prefixes reopened, in the other order, the first holding a further member first
        halvek.open("pb")
        halvek.open("pa")
        a = halvek.fetch(ids[0])
        a.early = 5
        b = halvek.fetch(ids[1])
        assert [read(a), read(b), a.early] == [2, 3, 5]
        halvek.close()
        """, tmp_path)


def test_singletons(tmp_path):
    fresh("""
        halvek.open("px")
        s = m.Root()
        assert m.Root() is s and m.Root.INIT_RUNS == 1
        s.x = 1
        halvek.delete(s)
        t = m.Root()
        assert t is not s and m.Root.INIT_RUNS == 2 and not hasattr(t, "x")
        assert s.x == 1, "a deleted singleton stays stored"

        # the dynamic prefix: p2 is opened read-write for the singleton made there
        p = m.Placed("p2")
        assert halvek.uuid(p) != halvek.uuid(m.Placed())
        assert m.Placed("p2") is p

        # a migration runs for the init vars the stored singleton lacks
        mig = m.Migrated()
        assert mig.a == 21 and m.MIGRATION_RUNS["b"] == 0
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px")
        m.FAIL_MIGRATION.append(True)
        raises(KeyError, "'migration failed'", m.Migrated)
        m.FAIL_MIGRATION.clear()
        mig = m.Migrated()
        assert mig.b == 42 and m.MIGRATION_RUNS["b"] == 2
        assert m.Migrated() is mig and m.MIGRATION_RUNS["b"] == 2, "once per reopened singleton"
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        mig = m.Migrated()
        assert (mig.a, mig.b) == (21, 42) and m.MIGRATION_RUNS["b"] == 0
        halvek.close()
        """, tmp_path)
    # the singleton of the dynamic prefix lives in p2, the other one in the current prefix
    fresh("""
        halvek.open("p2", "r")
        halvek.open("px", "r")
        assert m.Placed("p2").where == "p2" and m.Placed().where is None
        halvek.close()
        """, tmp_path)


def test_immutable_objects(tmp_path):
    fresh("""
        halvek.open("px")
        f = m.Frozen(1)
        assert str(f) == "<Frozen instance (uninitialized)>"
        f.x = 2
        assert f.x == 2 and isinstance(hash(f), int)
        holder = m.Item(frozen=f)
        assert str(f).startswith("<Frozen instance uuid=")
        raises(AttributeError, "Cannot modify an immutable memo object", setattr, f, "x", 3)
        raises(AttributeError, "Cannot modify an immutable memo object", delattr, f, "x")
        assert holder.frozen.x == 2
        raises(TypeError, "delete() supports mutable memo objects only, not memo_shapes.Frozen", halvek.delete, f)
        assert f.x == 2

        # equal intern objects are one record: equal, of one hash, one element of a set
        p1, p2 = m.Interned(7), m.Interned(7)
        assert p1 != p2 and p1 == p1 and p1 in [p1] and hash(p1) != hash(p2), "pending: by identity"
        h = m.Item(a=p1, b=p2)
        assert halvek.uuid(h.a) == halvek.uuid(h.b)
        assert h.a == h.b and hash(h.a) == hash(h.b) and len({h.a, h.b, p1, p2}) == 1
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_refused_changes_leave_the_stored_objects_as_they_were(tmp_path):
    fresh("""
        halvek.open("px")
        root = m.Root()
        root.item, root.frozen = m.Item(a=1, s="x" * 50), m.Frozen(1)
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px")
        root = m.Root()
        item, frozen = root.item, root.frozen
        for value in (1 + 2j, object(), frozenset()):
            raises(AttributeError, "Unsupported attribute type", setattr, item, "a", value)
            raises(AttributeError, "Unsupported attribute type", setattr, item, "new", value)
        raises(AttributeError, "Cannot modify an immutable memo object", setattr, frozen, "x", 2)
        raises(AttributeError, "Cannot modify an immutable memo object", delattr, frozen, "label")
        raises(ValueError, "refused", m.Failing)
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        root = m.Root()
        item, frozen = root.item, root.frozen
        raises(AttributeError, "Cannot modify read-only prefix: px", setattr, item, "a", 2)
        raises(AttributeError, "Cannot modify read-only prefix: px", delattr, item, "s")
        raises(AttributeError, "Cannot modify read-only prefix: px", setattr, root, "other", 1)
        assert item.__dict__ == {"a": 1, "s": "x" * 50} and (frozen.x, frozen.label) == (1, "f")
        assert set(root.__dict__) == {"item", "frozen"}
        halvek.close()
        """, tmp_path)


def test_an_object_referred_to_inside_its_own_initialiser_is_the_stored_one(tmp_path):
    fresh("""
        halvek.open("px")
        holder = m.Item()
        def init(self):
            holder.child = self
            self.after = 1
        m.HOOK[0] = init
        child = m.Hooked()
        assert holder.child is child and child.after == 1 and holder.child.after == 1
        halvek.commit()
        halvek.close()
        """, tmp_path)


@pytest.mark.parametrize("closing", ["halvek.close()", "halvek.open('other'); halvek.close('px')"])
def test_objects_of_a_closed_prefix_refuse_every_use(tmp_path, closing):
    fresh("""
        halvek.open("px")
        item, other = m.Item(a=1), m.Item(a=1)
        item.frozen = frozen = m.Frozen(1)
        halvek.commit()
        {closing}
        gone = "Object is no longer accessible"
        for call in (lambda: hash(item), lambda: hash(frozen), lambda: str(item), lambda: str(frozen),
                     lambda: halvek.uuid(item), lambda: halvek.describe(frozen), lambda: halvek._compare(item, other),
                     lambda: halvek.getattr_as(item, "a", int), lambda: item.a, lambda: frozen.x, lambda: dir(frozen),
                     lambda: frozen.__dict__, lambda: halvek.delete(item)):
            raises(RuntimeError, gone, call)
        raises(AttributeError, gone, setattr, item, "a", 2)
        raises(AttributeError, "Cannot modify an immutable memo object", setattr, frozen, "x", 2)
        """.format(closing=closing), tmp_path)


def test_identity_and_delete(tmp_path):
    fresh("""
        halvek.open("px")
        raises(RuntimeError, "Memo object is not initialized", m.Hashless)
        a, b = m.Item(n=1, s="x"), m.Item(n=1, s="x")
        assert hash(a) != hash(b) and a != b and a == a
        assert halvek._compare(a, b) and not halvek._compare(a, m.Item(n=2, s="x"))
        raises(TypeError, "Invalid argument type", halvek._compare, a, 5)
        # a user __eq__ decides
        assert m.WithEquality(13) == m.WithEquality(3)

        ref = m.Item()
        holder = m.Item(r=ref)
        raises(RuntimeError, "Cannot delete a memo object with references", halvek.delete, ref)
        del holder.r
        halvek.delete(ref)
        raises(halvek.ReferenceError, "Memo instance expired", getattr, ref, "anything")
        raises(halvek.ReferenceError, "Memo instance expired", str, ref)
        raises(halvek.ReferenceError, "Memo instance expired", halvek.uuid, ref)
        raises(TypeError, "delete() supports mutable memo objects only, not int", halvek.delete, 5)
        raises(RuntimeError, "Type unsupported by halvek: complex", halvek.delete, 1j)

        # inside its own initialiser an object is pending: delete does nothing
        def init(self):
            halvek.delete(self)
            self.kept = 1
        m.HOOK[0] = init
        assert m.Hooked().kept == 1
        halvek.close()
        """, tmp_path)


@pytest.mark.parametrize("how", ["delete", "unlink", "release"])
def test_a_long_chain_goes_with_its_head(tmp_path, how):
    """20,000 objects, each holding the only reference of the next, the newest ones cached: the
    head deleted, unlinked from its holder, or let go and collected by the next opening."""
    fresh("""
        halvek.open("px")
        holder = m.Item()
        head = None
        ids = []
        for i in range(20000):
            head = m.Item(next=head, n=i)
            ids.append(halvek.uuid(head))
        holder.head = head
        halvek.commit()
        how = HOW
        if how == "delete":
            del holder.head
            halvek.delete(head)
            raises(halvek.ReferenceError, "Memo instance expired", getattr, head, "n")
        elif how == "unlink":
            del head
            holder.head = None
        else:
            del holder.head, head
        halvek.commit()
        if how != "release":
            assert not any(halvek.exists(i) for i in ids)
        with open("ids", "w") as out:
            out.write(" ".join(ids))
        halvek.close()
        """.replace("HOW", repr(how)), tmp_path)
    fresh("""
        halvek.open("px")
        with open("ids") as ids:
            ids = ids.read().split()
        assert len(ids) == 20000 and not any(halvek.exists(i) for i in ids)
        halvek.close()
        """, tmp_path)


def test_ids(tmp_path):
    fresh("""
        halvek.open("px")
        seen = []
        def init(self):
            seen.append(halvek.uuid(self))
            self.after = 1
        m.HOOK[0] = init
        c = m.Hooked()
        assert seen == [halvek.uuid(c)] and c.after == 1, "an id stores the pending object first"
        assert halvek.uuid(m.Frozen(1)) != halvek.uuid(m.Frozen(1))
        raises(RuntimeError, "Unable to generate UUID for: List type", halvek.uuid, halvek.types.List())
        raises(TypeError, "Invalid number of arguments", halvek.uuid)
        raises(RuntimeError, "Type unsupported by halvek: complex", halvek.uuid, 1j)
        item = m.Item(a=1)
        assert halvek.getattr_as(item, "a", int) == 1
        assert halvek.getattr_as(5, "real", int) == 5
        raises(TypeError, "Invalid argument type", halvek.getattr_as, item, "a", 5)
        halvek.close()
        """, tmp_path)


def test_load_and_load_all(tmp_path):
    fresh("""
        halvek.open("px")
        class Plain:
            pass
        class Own:
            def __load__(self, depth=0):
                return [depth, Plain]
        shared = m.Item(s="x")
        item = m.Item(a=1, child=m.Item(a=2, frozen=m.Frozen(3)), left=shared, right=shared)
        loaded_by_own = m.Loaded(7, inner=m.Loaded(8))
        plain = Plain()
        stamp = datetime.datetime(2024, 3, 1, 12, 30)
        child = {"a": 2, "frozen": {"x": 3, "label": "f"}}
        # (load, its result, load_all's result)
        for call, expected, expected_all in [
            (lambda f: f(5), 5, 5),
            (lambda f: f(None), None, None),
            (lambda f: f(stamp), stamp, stamp),
            (lambda f: f(decimal.Decimal("1.5")), decimal.Decimal("1.5"), decimal.Decimal("1.5")),
            (lambda f: f([1, (2, "s"), {"k": {3}}]), [1, (2, "s"), {"k": [3]}], [1, (2, "s"), {"k": [3]}]),
            (lambda f: f(plain), plain, plain),
            (lambda f: f(Own(), depth=2), [2, Plain], Own),
            (lambda f: f(item), dict(a=1, child=child, left={"s": "x"}, right={"s": "x"}), None),
            (lambda f: f(item, exclude=["child", "left"]), dict(a=1, right={"s": "x"}), None),
            (lambda f: f(item, exclude=("a",)), dict(child=child, left={"s": "x"}, right={"s": "x"}), None),
            (lambda f: f(m.Frozen(4, "p")), {"x": 4, "label": "p"}, {"x": 4, "label": "p"}),
            (lambda f: f(loaded_by_own, depth=1, other=9), {"n": 7, "depth": 1},
             {"n": 7, "inner": {"n": 8, "depth": 1}}),
            (lambda f: f({"o": loaded_by_own}), {"o": {"n": 7, "depth": 0}}, {"o": {"n": 7, "depth": 0}}),
        ]:
            got = call(halvek.load)
            assert got == expected and type(got) is type(expected), (got, expected)
            if expected_all is Own:
                assert type(call(halvek.load_all)) is Own, "the top object's __load__ is skipped"
            elif expected_all is not None:
                got = call(halvek.load_all)
                assert got == expected_all and type(got) is type(expected_all), (got, expected_all)
        # an object that two members reach is loaded once for each
        loaded = halvek.load(item)
        assert loaded["left"] is not loaded["right"]

        a, b = m.Item(), m.Item()
        a.other, b.other = b, a
        cycle = []
        cycle.append(cycle)
        class Refusing(list):
            def __contains__(self, name):
                raise KeyError("refused")
        gone = m.Item(n=1)
        halvek.delete(gone)
        for call, error, text in [
            (lambda: halvek.load(a), RecursionError, "Recursive loading detected"),
            (lambda: halvek.load_all([cycle]), RecursionError, "Recursive loading detected"),
            (lambda: halvek.load(m.Item(b=b"x")), RuntimeError, "__load__ not implemented for type: bytes"),
            (lambda: halvek.load(loaded_by_own, exclude=["n"]), AttributeError,
             "Cannot exclude values when __load__ is implemented"),
            (lambda: halvek.load(item, exclude=Refusing()), KeyError, "'refused'"),
            (lambda: halvek.load([gone]), halvek.ReferenceError, "Memo instance expired"),
            (lambda: halvek.load(5, exclude=[]), TypeError, "Exclude is only supported for memo objects"),
            (lambda: halvek.load(item, exclude="a"), TypeError, "Invalid argument type. Exclude shoud be a sequence"),
            (lambda: halvek.load(item, **{"exclude": [], 1: 2}), TypeError, "keywords must be strings"),
        ]:
            raises(error, text, call)
        m.Root().item = item
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        child = {"a": 2, "frozen": {"x": 3, "label": "f"}}
        assert halvek.load(m.Root().item) == dict(a=1, child=child, left={"s": "x"}, right={"s": "x"})
        halvek.close()
        """, tmp_path)


MODEL_RUN = """
import memo_model
seed = {seed}
ops, committed = memo_model.operations(seed)
"""


def resolved(value, objects):
    return objects[value[1]] if isinstance(value, tuple) else value


@pytest.mark.parametrize("seed", [int(os.environ.get("HALVEK_MODEL_SEED", 0))] if os.environ.get("HALVEK_MODEL_SEED")
                         else [1, 2, 3])
def test_seeded_model_of_creates_writes_deletes_and_commits(tmp_path, seed):
    print("model seed", seed)
    fresh(MODEL_RUN.format(seed=seed) + textwrap.dedent("""
        halvek.open("px")
        root = m.Root()
        objects, deleted = {}, []
        def value(v):
            return objects[v[1]] if isinstance(v, tuple) else v
        for op in ops:
            if op[0] == "create":
                objects[op[1]] = obj = m.Item(**{k: value(v) for k, v in op[2].items()})
                setattr(root, "o%d" % op[1], obj)
            elif op[0] == "write":
                setattr(objects[op[1]], op[2], value(op[3]))
                assert getattr(objects[op[1]], op[2]) == value(op[3]), (seed, op)
            elif op[0] == "unset":
                delattr(objects[op[1]], op[2])
            elif op[0] == "delete":
                delattr(root, "o%d" % op[1])
                obj = objects.pop(op[1])
                halvek.delete(obj)
                deleted.append(obj)
            else:
                halvek.commit()
        for obj in deleted:
            raises(halvek.ReferenceError, "Memo instance expired", getattr, obj, "m0")
        # what came after the last commit is lost with the process
        os._exit(0)
        """), tmp_path)
    fresh(MODEL_RUN.format(seed=seed) + textwrap.dedent("""
        halvek.open("px", "r")
        root = m.Root()
        names = {n for n in root.__dict__ if n.startswith("o")}
        assert names == {"o%d" % n for n in committed}, (seed, sorted(names))
        for n, members in committed.items():
            obj = getattr(root, "o%d" % n)
            assert set(obj.__dict__) == set(members), (seed, n, obj.__dict__, members)
            for name, expected in members.items():
                got = getattr(obj, name)
                if isinstance(expected, tuple):
                    assert got is getattr(root, "o%d" % expected[1]), (seed, n, name)
                else:
                    assert got == expected and type(got) is type(expected), (seed, n, name, got, expected)
        halvek.close()
        """), tmp_path)


WRITER = """
import os, sys, time, halvek
sys.path.insert(0, {here!r})
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
halvek.open("px")
root = m.Root()
root.a, root.b = m.Item(n=1, s="x" * 100), m.Item(n=1, s="x" * 100)
halvek.commit()
print("ready", flush=True)
end = time.monotonic() + 60
while time.monotonic() < end and not os.path.exists(os.path.join({root!r}, "stop")):
    root.count = getattr(root, "count", 0) + 1
    root.a.n, root.b.n = root.count, root.count
    halvek.commit()
    time.sleep(0.01)
halvek.close()
"""


def test_compare_in_two_threads_while_a_writer_commits(tmp_path):
    import fresh as fresh_module
    fresh("""
        import subprocess, sys, threading, time
        writer = subprocess.Popen([sys.executable, "-c", {writer!r}], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert writer.stdout.readline().split() == ["ready"]
        halvek.open("px", "r")
        top = m.Root()
        a, b = top.a, top.b
        results, errors = [], []
        def compare():
            end = time.monotonic() + 10
            while time.monotonic() < end:
                try:
                    results.append(halvek._compare(a, b))
                except Exception as e:
                    errors.append(repr(e))
        threads = [threading.Thread(target=compare) for _ in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert not any(thread.is_alive() for thread in threads)
        open(os.path.join(root, "stop"), "w").close()
        assert writer.wait(30) == 0
        assert not errors and results and all(results), (errors[:3], len(results), results.count(False))
        halvek.close()
        """.format(writer=WRITER.format(here=fresh_module.HERE, root=str(tmp_path))), tmp_path)
