"""The stored WeakSet from Python: memo objects of its own and of other prefixes held without
being kept, deleted ones passed over by len, membership, iteration and remove, its refusals,
and weak sets read back after a reopen. Each test runs in fresh interpreters over its own root
folder."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
WeakSet = halvek.types.WeakSet
ONLY_MEMO = "weak_set only accepts memo object instances"

def ids(w):
    return sorted(halvek.uuid(x) for x in w)

def same(w, objects):
    assert type(w) is WeakSet, type(w)
    assert ids(w) == sorted(halvek.uuid(x) for x in objects) and len(w) == len(objects), (ids(w), objects)
    assert all(x in w for x in objects)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_a_weak_set_of_memo_objects_of_two_prefixes(tmp_path):
    fresh("""
        halvek.open("py")
        far = m.Item(n=0)
        halvek.open("px")
        a, b, c = m.Item(n=1), m.Item(n=2), m.Item(n=3)
        w = halvek.weak_set([a, b, far])
        same(w, [a, b, far])
        w.add(a)
        w.add(c)
        same(w, [a, b, c, far])
        assert [x for x in w if x is far] == [far], "the other prefix's object is yielded as itself"
        w.discard(m.Item(n=4))
        w.remove(b)
        same(w, [a, c, far])
        raises(KeyError, "'Element not found'", w.remove, b)
        assert w.discard(b) is None
        for value in (5, "a", (a,), None):
            raises(RuntimeError, ONLY_MEMO, w.add, value)
        raises(TypeError, "unhashable type: 'list'", w.add, [a])
        raises(TypeError, "add() takes exactly one argument", w.add, a, b)
        raises(TypeError, "remove() takes exactly one argument", w.discard, a, b)
        raises(TypeError, "remove() takes exactly one argument", w.remove)
        raises(RuntimeError, ONLY_MEMO, halvek.weak_set, [a, 5])
        raises(TypeError, "weak_set expected at most 1 argument, got 2", halvek.weak_set, a, b)
        raises(TypeError, "'int' object is not iterable", halvek.weak_set, 5)
        same(w, [a, c, far])

        # identity comparison and hash; str of the live items
        twin = halvek.weak_set([a, c, far])
        assert twin != w and not (twin == w) and w == w and hash(w) != hash(twin)
        assert repr(halvek.weak_set()) == "weak_set({})"
        assert repr(halvek.weak_set([a])) == "weak_set({%r})" % a
        copy = w.copy()
        assert type(copy) is WeakSet and copy is not w
        same(copy, [a, c, far])
        copy.clear()
        same(copy, [])
        same(w, [a, c, far])

        root = m.Root()
        root.w = w
        root.a, root.c = a, c
        expected = ids(w)
        halvek.commit()
        halvek.close()
        halvek.open("py", "r")
        halvek.open("px", "r")
        root = m.Root()
        assert ids(root.w) == expected and len(root.w) == 3
        assert root.a in root.w and root.c in root.w
        halvek.close()
        """, tmp_path)


def test_a_weak_proxy_stands_for_its_object(tmp_path):
    fresh("""
        halvek.open("py")
        far = m.Item(n=0)
        halvek.open("px")
        a, b = m.Item(n=1), m.Item(n=2)
        pa, pb, pfar = (halvek.weak_proxy(x) for x in (a, b, far))
        w = halvek.weak_set([pa, far])
        same(w, [a, far])
        assert pa in w and pfar in w and pb not in w
        for item in (a, pa, pfar):
            w.add(item)
        same(w, [a, far])
        w.add(pb)
        same(w, [a, b, far])
        assert [x for x in w if x is b] == [b], "the proxy's object is yielded, not the proxy"
        w.remove(pa)
        w.discard(pfar)
        same(w, [b])
        raises(KeyError, "'Element not found'", w.remove, pa)
        halvek.commit()
        """, tmp_path)


def test_deleted_and_released_objects_drop_out(tmp_path):
    fresh("""
        halvek.open("px")
        root = m.Root()
        kept, gone, loose = m.Item(n=1), m.Item(n=2), m.Item(n=3)
        root.kept = kept
        root.w = halvek.weak_set([kept, gone, loose])
        w = root.w
        gone_id = halvek.uuid(gone)
        halvek.delete(gone)
        del loose
        halvek.commit()
        # deleted, or held by nothing but the weak set and so collected: passed over
        same(w, [kept])
        assert list(iter(w)) == [kept] and str(w) == "weak_set({%r})" % kept
        assert gone not in w and w.discard(gone) is None
        raises(KeyError, "'Element not found'", w.remove, gone)
        halvek.clear_cache()
        same(w, [kept])
        w.discard(kept)
        same(w, [])
        halvek.close()
        """, tmp_path)


def test_a_refused_call_leaves_the_weak_set_and_the_prefix_as_they_were(tmp_path):
    writes = """
        def refusals(w, error, text, probe, objects):
            for call in (lambda: w.add(probe), lambda: w.remove(probe), lambda: w.discard(probe), w.clear, w.copy):
                raises(error, text, call)
            same(w, objects)
    """
    fresh(writes + """
        halvek.open("px")
        root = m.Root()
        root.a = m.Item(n=1)
        root.w = halvek.weak_set([root.a])
        halvek.commit()
        w, a = root.w, root.a
        r = halvek.begin_read_only()
        refusals(w, RuntimeError, "halvek read_only context forbids mutation", a, [a])
        r.close()

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            w.clear()
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            try:
                assert len(w) == 0 and a not in w, "reads pass"
                refusals(w, RuntimeError, OTHER_TASK, a, [])
                raises(RuntimeError, OTHER_TASK, halvek.weak_set)
            finally:
                done.set()

        OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; "
                      "use hvk.async_atomic() to serialize halvek mutations")
        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))
        asyncio.run(main())
        same(w, [a])
        halvek.close()
        """, tmp_path)
    fresh(writes + """
        halvek.open("px", "r")
        root = m.Root()
        w, a = root.w, root.a
        refusals(w, RuntimeError, "Cannot modify read-only prefix: px", a, [a])
        it = iter(w)
        halvek.close()
        for call in (lambda: next(it), lambda: len(w), lambda: a in w, lambda: iter(w), lambda: str(w),
                     w.clear, w.copy, lambda: w.add(a)):
            raises(RuntimeError, "Object instance inaccessible", call)
        shell = WeakSet()
        raises(RuntimeError, "Instance of type: hvk::object_model::WeakSet<hvk::python::PyToolkit> is no longer "
               "accessible", len, shell)
        """, tmp_path)
