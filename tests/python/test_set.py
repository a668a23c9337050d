"""The stored Set from Python beside a plain set that takes the same steps: the mutations and
their refusals, the comparisons and the set algebra against set, frozenset and Set operands,
where the results live, iteration over a changing set, stored sets read back in another process
(whatever its hash seed), and the refusals that leave the set and the prefix as they were. Each
test runs in a fresh interpreter over its own root folder."""
import operator
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio, datetime, decimal, operator
import collection_shapes as cs
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
Set = halvek.types.Set
OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; "
              "use hvk.async_atomic() to serialize halvek mutations")
MOVE = "Set with items cannot be moved to another fixture"

def same(s, model):
    assert type(s) is Set, type(s)
    assert set(s) == model and len(s) == len(model), (set(s), model)
    assert all(x in s for x in model) and len(list(s)) == len(model)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_set_beside_a_plain_set(tmp_path):
    model = fresh("""
        halvek.open("px")
        s, model = halvek.set([1, "a", (2, 3)]), {1, "a", (2, 3)}
        same(s, model)
        def pop(t):
            # either side pops its own first item: the other takes the same one out
            item = s.pop()
            model.remove(item)
        # (name, step on the Set, step on the plain set when it differs)
        steps = [
            ("add", lambda t: t.add("b"), None),
            ("add twice", lambda t: t.add("b"), None),
            ("add 1.0 and True, equal to 1", lambda t: (t.add(1.0), t.add(True)), None),
            ("update", lambda t: t.update([4, 5, "a", 4]), None),
            ("discard of a missing item", lambda t: t.discard(9), None),
            ("discard", lambda t: t.discard(4), None),
            ("remove", lambda t: t.remove(5), None),
            ("|= a list", lambda t: operator.ior(t, [6, 7]), lambda t: operator.ior(t, {6, 7})),
            ("&= a list", lambda t: operator.iand(t, [1, "a", "b", 6, 7, (2, 3), 99]),
             lambda t: operator.iand(t, {1, "a", "b", 6, 7, (2, 3), 99})),
            ("-= a generator", lambda t: operator.isub(t, (x for x in [6, 99])), lambda t: operator.isub(t, {6})),
            ("^= an item given twice", lambda t: operator.ixor(t, [7, 8, 8]), lambda t: operator.ixor(t, {7, 8})),
            ("&= a Set", lambda t: operator.iand(t, halvek.set([1, "a", "b", 8, (2, 3)])), None),
            ("pop", pop, lambda t: None),
        ]
        for name, step, plain in steps:
            step(s)
            (plain or step)(model)
            same(s, model)
        assert s.update(["a"]) is s and operator.ior(s, ["b"]) is s and operator.ixor(s, []) is s
        assert operator.iand(s, s) is s and operator.isub(s, []) is s
        same(s, model)

        # refusals, each leaving the set as it was
        raises(KeyError, "'Element not found'", s.remove, 9)
        raises(TypeError, "remove() takes exactly one argument", s.discard, 1, 2)
        raises(TypeError, "remove() takes exactly one argument", s.remove)
        raises(TypeError, "add() takes exactly one argument", s.add)
        raises(TypeError, "unhashable type: 'list'", s.add, [1])
        raises(TypeError, "unhashable type: 'list'", s.update, [10, [1]])
        model.add(10)
        raises(RuntimeError, "Type unsupported by halvek: frozenset", s.add, frozenset())
        raises(TypeError, "argument must be a sequence or set", s.update, 5)
        raises(TypeError, "argument must be a sequence or set", operator.isub, s, 5)
        raises(TypeError, "argument must be a sequence or set", operator.ixor, s, 5)
        raises(TypeError, "argument of type 'int' is not iterable", operator.iand, s, 5)
        raises(TypeError, "Set.update() takes exactly one argument (2 given)", s.update, [1], [2])
        def failing():
            yield 11
            raise ValueError("part way")
        raises(ValueError, "part way", s.update, failing())
        model.add(11)
        same(s, model)

        # the order the steps left is the stored one
        m.Root().items = s
        halvek.commit()
        print(repr(model))
        emptied = s.copy()
        assert emptied.pop(5) in model, "pop ignores its argument"
        emptied.clear()
        same(emptied, set())
        raises(KeyError, "'Cannot pop from empty set'", emptied.pop)
        halvek.close()
        """, tmp_path)
    fresh(f"""
        halvek.open("px", "r")
        same(m.Root().items, {model.strip()})
        halvek.close()
        """, tmp_path)


def test_iteration_repr_and_the_module_function(tmp_path):
    fresh("""
        halvek.open("px")
        items = ["a", 7, 2**40, (1, "b"), None, 2.5, b"x", datetime.date(2024, 1, 2)]
        s = halvek.set(items)
        # ascending stable hash, taken unsigned
        assert list(s) == sorted(items, key=lambda x: halvek.hash(x) % 2**64)
        assert repr(halvek.set()) == "{}" and str(halvek.set([1])) == "{1}"
        assert repr(halvek.set(["a", 2])) == "{%s}" % ", ".join(repr(x) for x in halvek.set(["a", 2]))
        it = iter(s)
        assert iter(it) is it and type(it) is getattr(halvek.types, "halvek.SetObjectIterator")
        raises(TypeError, "unhashable type: 'Set'", hash, s)

        # the module function: at most one iterable
        assert halvek.set("abca") == {"a", "b", "c"} and halvek.set(halvek.set([1])) == {1}
        assert halvek.set({5: 6}) == {5} and len(halvek.set()) == 0
        for args in [(1, 2), (1, 2, 3)]:
            raises(TypeError, "set expected at most 1 argument, got %d" % len(args), halvek.set, *args)
        raises(TypeError, "'int' object is not iterable", halvek.set, 5)
        raises(TypeError, "unhashable type: 'list'", halvek.set, [1, [2]])

        # a Set called directly is an empty shell
        shell = Set()
        gone = "Instance of type: hvk::object_model::Set<hvk::python::PyToolkit> is no longer accessible"
        for call in (len, iter, str, lambda t: 1 in t, lambda t: t.add(1), lambda t: t.copy(), lambda t: t | {1},
                     lambda t: t == {1}, lambda t: t.isdisjoint([1]), lambda t: {1} & t):
            raises(RuntimeError, gone, call, shell)
        raises(RuntimeError, "Instance of type: hvk::object_model::SetIterator<hvk::python::PyToolkit> "
               "is no longer accessible", next, getattr(halvek.types, "halvek.SetObjectIterator")())

        # iterators follow the set as it changes
        s = halvek.set(range(20))
        seen = []
        for x in s:
            seen.append(x)
            s.discard(x + 1)
            if x < 5:
                s.add(x + 100)
        assert len(seen) == len(set(seen)) and set(seen) <= set(range(20)) | set(range(100, 105))
        assert set(s) == set(seen), "an item removed before it was reached is not seen"
        it = iter(s)
        first = next(it)
        s.clear()
        raises(StopIteration, "", next, it)
        halvek.close()
        """, tmp_path)


def test_comparisons_against_set_frozenset_and_set_operands(tmp_path):
    fresh("""
        halvek.open("px")
        ops = [operator.lt, operator.le, operator.eq, operator.ne, operator.gt, operator.ge]
        mine = {1, 2}
        s = halvek.set(mine)
        for other in [{1, 2}, {2, 1.0}, {1}, {1, 2, 3}, {3}, set(), {(1, 2)}]:
            for kind in (set, frozenset, halvek.set):
                theirs = kind(other)
                for op in ops:
                    assert op(s, theirs) is op(mine, other), (op, other, kind)
                    assert op(theirs, s) is op(other, mine), (op, other, kind, "reflected")
            for method in ("isdisjoint", "issubset", "issuperset"):
                for kind in (set, frozenset, halvek.set, list, tuple):
                    assert getattr(s, method)(kind(other)) is getattr(mine, method)(other), (method, other, kind)
        assert (s == [1, 2]) is False and (s != [1, 2]) is True and s != "x"
        raises(TypeError, "'<' not supported between instances of 'Set' and 'list'", lambda: s < [1, 2])
        raises(TypeError, "'>=' not supported between instances of 'Set' and 'int'", lambda: s >= 1)
        for method in ("isdisjoint", "issubset", "issuperset"):
            raises(TypeError, method + "() takes exactly one argument", getattr(s, method))
        raises(TypeError, "object of type 'int' has no len()", s.isdisjoint, 5)
        raises(TypeError, "'int' object is not iterable", s.issuperset, 5)
        raises(TypeError, "argument of type 'int' is not iterable", s.issubset, 5)
        halvek.close()
        """, tmp_path)


def test_distinct_items_of_one_hash_are_told_apart(tmp_path):
    fresh("""
        halvek.open("px")
        a, b = (1, 2), (2, 1)
        assert halvek.hash(a) == halvek.hash(b), "the tuple hash is the XOR of the items'"
        for prefix in ("px", "py"):
            left = halvek.set([a, "x"])
            halvek.open(prefix)
            right = halvek.set([b, "y"])
            halvek.open("px")
            assert left.isdisjoint(right) and right.isdisjoint(left), prefix
            right.add(a)
            assert not left.isdisjoint(right) and not right.isdisjoint(left), prefix
            assert left & {b} == set() and left & {a, b} == {a} and left - {b} == {a, "x"}
            assert len(right) == 3 and a in right and b in right and (1, 3) not in right
            right.remove(a)
            assert a not in right and b in right, prefix
        """, tmp_path)


def test_set_algebra_and_where_its_results_live(tmp_path):
    fresh("""
        halvek.open("px")
        mine = {1, 2, 3}
        s = halvek.set(mine)
        binary = [operator.or_, operator.and_, operator.sub, operator.xor]
        for other in [{2, 3, 4}, {3}, set(), {1, 2, 3}]:
            for op in binary:
                for kind in (set, frozenset, halvek.set):
                    got = op(s, kind(other))
                    assert type(got) is Set and got == op(mine, other) and got is not s, (op, other, kind)
                for kind in (set, frozenset):
                    got = op(kind(other), s)
                    assert type(got) is set and got == op(other, mine), (op, other, kind, "reflected")
        for op in binary:
            raises(TypeError, "unsupported operand type(s) for %s: 'Set' and 'list'"
                   % {operator.or_: "|", operator.and_: "&", operator.sub: "-", operator.xor: "^"}[op],
                   op, s, [1])
        operands = ([4], (5, 1), halvek.set([2, 6]), {3: None})
        assert s.union(*operands) == mine.union(*operands[:2], {2, 6}, {3})
        assert s.intersection([1, 2, 9], {2, 3}) == {2} and s.intersection(halvek.set([3]), [3]) == {3}
        assert s.difference([1], halvek.set([2])) == {3} and s.symmetric_difference([3, 4]) == {1, 2, 4}
        for method in ("copy", "union", "intersection", "difference"):
            made = getattr(s, method)()
            assert type(made) is Set and made == mine and made is not s, method
        raises(TypeError, "symmetric_difference() takes exacly 1 argument", s.symmetric_difference, [1], [2])
        raises(TypeError, "symmetric_difference() takes exacly 1 argument", s.symmetric_difference)
        for method in ("union", "intersection"):
            raises(TypeError, "argument must be a sequence or set", getattr(s, method), [1], 5)
        raises(RuntimeError, "argument must be a sequence or set", halvek.set().symmetric_difference, 5)
        raises(TypeError, "unhashable type: 'list'", s.union, [[1]])
        assert s == mine, "the operands stay"

        # copy and union live in the set's prefix, the others in the current one: a member of
        # an object of the current prefix refers to those and refuses a Set of px that has items
        halvek.open("py")
        o = m.Item()
        results = [("copy", s.copy(), "px"), ("|", s | {4}, "px"), ("union", s.union([4]), "px"),
                   ("&", s & {1}, "py"), ("intersection", s.intersection([1]), "py"), ("-", s - {1}, "py"),
                   ("difference", s.difference([1]), "py"), ("^", s ^ {4}, "py"),
                   ("symmetric_difference", s.symmetric_difference([4]), "py")]
        for name, made, prefix in results:
            if prefix == "py":
                o.x = made
                assert o.x is made, name
            else:
                raises(AttributeError, MOVE, setattr, o, "x", made)

        # a memo type hashes by its class in each prefix: a union with a Set of another prefix
        # files that Set's items under their hashes here
        types = halvek.set([m.Item])
        halvek.open("px")
        for made in (halvek.set([m.Cold]).union(types), halvek.set([m.Cold]) | types):
            assert m.Item in made and m.Cold in made and len(made) == 2, made
        halvek.close()
        """, tmp_path)


def test_stored_sets_find_their_items_in_a_process_of_another_hash_seed(tmp_path, monkeypatch):
    kinds = """
        def function():
            pass
        def items(root):
            return ([str(i) for i in range(10**4)] + [b"bytes", 0, -1, 2**63 - 1, -2**63, 1.5, -0.25, None,
                    False, (1, "a", (None,)), (), datetime.date(2024, 2, 29), datetime.datetime(2024, 2, 29, 12, 30),
                    decimal.Decimal("1.25"), root.obj, cs.plain])
    """
    monkeypatch.setenv("PYTHONHASHSEED", "1")
    fresh(kinds + """
        halvek.open("px")
        root = m.Root()
        root.obj = m.Item(n=1)
        root.s = set(items(root))
        s = root.s
        assert type(s) is Set and len(s) == len(set(items(root)))
        s.add(1)
        assert 1.0 in s and True in s
        s.add(1.0)
        s.add(True)
        assert type([x for x in s if x == 1][0]) is int, "1 came first"
        # ints past 64 bits have a hash but cannot be stored
        for wide in (2**70, -2**70, 2**64 - 1):
            raises(RuntimeError, "Integer out of range for Int64", s.add, wide)
            assert wide not in s
        halvek.commit()
        print(len(s))
        halvek.close()
        """, tmp_path)
    monkeypatch.setenv("PYTHONHASHSEED", "2")
    fresh(kinds + """
        halvek.open("px", "r")
        root = m.Root()
        s = root.s
        expected = set(items(root)) | {1}
        assert len(s) == len(expected) == len(list(s)), (len(s), len(expected))
        missing = [x for x in expected if x not in s]
        assert not missing, missing[:5]
        assert 1.0 in s and True in s and "x" not in s and 2**70 + 1 not in s
        halvek.close()
        """, tmp_path)


def test_stored_sets_as_members_and_their_load(tmp_path):
    fresh("""
        halvek.open("px")
        o = m.Item()
        a = m.Item(n=1)
        o.s = {1, "a", None, (2, (3, "b")), a}
        assert type(o.s) is Set and o.s is o.s and a in o.s and (2, (3, "b")) in o.s
        assert type([x for x in o.s if isinstance(x, tuple) or type(x).__name__ == "Tuple"][0]).__name__ == "Tuple"
        loaded = halvek.load(o)["s"]
        assert type(loaded) is list and len(loaded) == 5
        assert sorted(map(repr, loaded)) == sorted(map(repr, [1, "a", None, (2, (3, "b")), {"n": 1}]))
        assert halvek.load(o.s) == loaded and halvek.load({1}) == [1]
        # a Set replaced as a member goes; one held by Python stays readable
        held = o.s
        o.s = None
        halvek.commit()
        assert len(held) == 5 and a in held
        # atomic sections take back what set calls wrote
        o.t = {1, 2}
        t = o.t
        c = halvek.begin_atomic()
        t.add(3)
        t.remove(1)
        t |= [4]
        t ^= [2, 5]
        t.clear()
        o.u = t | {9}
        c.cancel()
        assert t == {1, 2} and not hasattr(o, "u")
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_a_refused_call_leaves_the_set_and_the_prefix_as_they_were(tmp_path):
    writes = """
        def refusals(s, error, text, content=(1, 2), creators=()):
            # every mutation and every call that makes a Set of it, each refused with the text
            for call in (lambda: s.add(9), lambda: s.remove(1), lambda: s.discard(1), s.pop, s.clear,
                         lambda: s.update([9]), lambda: operator.ior(s, [9]), lambda: operator.iand(s, [9]),
                         lambda: operator.isub(s, [1]), lambda: operator.ixor(s, [9]), s.copy, s.union,
                         lambda: s.union([9]), lambda: s | {9}, lambda: s.intersection([1]), lambda: s & {1},
                         lambda: s.difference([1]), lambda: s - {1}, lambda: s.symmetric_difference([9]),
                         lambda: s ^ {9}) + creators:
                raises(error, text, call)
            assert s == set(content), set(s)
        CREATORS = (lambda: halvek.set([9]), halvek.set, lambda: halvek.weak_set(), lambda: halvek.weak_set([]))
    """
    fresh(writes + """
        halvek.open("px")
        m.Root().s = {1, 2}
        halvek.commit()
        before = halvek.get_state_num()
        s = m.Root().s
        r = halvek.begin_read_only()
        refusals(s, RuntimeError, "halvek read_only context forbids mutation", creators=CREATORS)
        r.close()

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            s.add(3)
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            assert 3 in s and len(s) == 3 and {1} & s == {1}, "reads pass"
            try:
                refusals(s, RuntimeError, OTHER_TASK, (1, 2, 3), CREATORS)
            finally:
                done.set()

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))
        asyncio.run(main())
        assert s == {1, 2} and halvek.get_state_num() == before
        halvek.close()
        """, tmp_path)
    fresh(writes + """
        halvek.open("px", "r")
        s = m.Root().s
        # the results that would live in the current prefix are refused too
        halvek.open("py")
        refusals(s, RuntimeError, "Cannot modify read-only prefix: px")
        # reads, and what makes a plain set, pass
        assert 1 in s and len(s) == 2 and s == {1, 2} and s <= {1, 2, 3} and not s.isdisjoint([2])
        assert {1} & s == {1} and {3} | s == {1, 2, 3} and {1, 3} - s == {3} and {1, 3} ^ s == {2, 3}
        it = iter(s)
        next(it)
        halvek.close("px")
        for call in (lambda: next(it), lambda: len(s), lambda: 1 in s, lambda: iter(s), lambda: str(s),
                     lambda: s.add(3), s.pop, s.copy, lambda: s | {1}, lambda: {1} & s, lambda: s == {1},
                     lambda: s.isdisjoint(s)):
            raises(RuntimeError, "Object instance inaccessible", call)
        halvek.open("px", "r")
        assert m.Root().s == {1, 2}
        halvek.close()
        """, tmp_path)
