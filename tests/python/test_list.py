"""The stored List from Python, beside a plain list that takes the same steps: reads by int,
tuple and slice, the mutations and their order, values found by equality, the operators, the
iterators over a changing list and a commit, and the refusals, each of which leaves the list
and the prefix as they were. Each test runs in a fresh interpreter over its own root folder."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
List = halvek.types.List
OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; "
              "use hvk.async_atomic() to serialize halvek mutations")

def raises_in(error, fragment, call, *args):
    # IndexError carries the log text of the exception, which holds the message
    try:
        call(*args)
    except error as e:
        assert type(e) is error and fragment in str(e), (type(e), str(e), fragment)
    else:
        raise AssertionError("no error: " + fragment)

def same(l, model):
    assert type(l) is List
    assert list(l) == model and len(l) == len(model), (list(l), model)
    assert [l[i] for i in range(-len(model), len(model))] == model + model
"""

OUT_OF_RANGE = "Index out of range: "
MAX = str(2**64 - 1)


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_list_beside_a_plain_list(tmp_path):
    model = fresh(f"""
        halvek.open("px")
        l, model = halvek.list(["a", "b", "c"]), ["a", "b", "c"]
        same(l, model)
        # reads: by int, by a tuple of ints, by any slice
        assert l[-1] == "c"
        raises_in(IndexError, "{OUT_OF_RANGE}{MAX}", lambda: l[-4])
        raises_in(IndexError, "{OUT_OF_RANGE}3", lambda: l[3])
        assert l[(0, 0, -1)] == ["a", "a", "c"] and type(l[(0, 0, -1)]) is list and l[()] == []
        raises(IndexError, "list index out of range", lambda: l[(0, len(l))])
        raises(IndexError, "list index out of range", lambda: l[(0, -4)])
        raises(RuntimeError, "Expected integer indexes in the tuple", lambda: l[(0, "x")])
        for key in (slice(None, None, -1), slice(1, None), slice(-2, None), slice(None, None, 2), slice(5, 0, -2),
                    slice(-10, 10), slice(2, 1)):
            assert l[key] == model[key] and type(l[key]) is list, key
        raises(ValueError, "slice step cannot be zero", lambda: l[::0])
        raises(RuntimeError, "Invalid index type: str", lambda: l["x"])
        raises(RuntimeError, "Invalid index type: float", lambda: l[1.0])

        # mutations, each on both, compared after every step
        steps = [
            ("append", lambda s: s.append("d")),
            ("set", lambda s: s.__setitem__(1, "B")),
            ("set negative", lambda s: s.__setitem__(-1, "D")),
            ("del", lambda s: s.__delitem__(0)),
            ("extend", lambda s: s.extend(iter(["e", 5, None, 2.5, "f"]))),
            ("pop inner keeps order", lambda s: s.pop(2)),
            ("pop front keeps order", lambda s: s.pop(0)),
            ("pop", lambda s: s.pop()),
            ("remove keeps order", lambda s: s.remove(5)),
            ("extend itself", lambda s: s.extend(s)),
            ("del negative", lambda s: s.__delitem__(-2)),
        ]
        for name, step in steps:
            got, want = step(l), step(model)
            assert got == want, (name, got, want)
            same(l, model)
        # pop(-1) is an index past the end, as are pop() and pop(0) of an empty list
        raises_in(IndexError, "{OUT_OF_RANGE}{MAX}", l.pop, -1)
        raises_in(IndexError, "{OUT_OF_RANGE}{{}}".format(len(l)), l.pop, len(l))
        raises_in(IndexError, "{OUT_OF_RANGE}", l.__setitem__, len(l), 1)
        raises_in(IndexError, "{OUT_OF_RANGE}", l.__delitem__, -len(l) - 1)
        raises(RuntimeError, "Item is not in a list ", l.index, "absent")
        raises(RuntimeError, "Item is not in a list ", l.remove, "absent")
        raises(TypeError, "pop() takes zero or one argument.", l.pop, 0, 1)
        same(l, model)
        # an extend that fails part way keeps what it appended before
        def failing():
            yield "g"
            raise ValueError("part way")
        raises(ValueError, "part way", l.extend, failing())
        raises(TypeError, "extend() argument must be iterable.", l.extend, 5)
        model.append("g")
        same(l, model)

        # the order the steps left is the stored one
        m.Root().items = l
        halvek.commit()
        print(repr(model))
        cleared = l.copy()
        cleared.clear()
        same(cleared, [])
        raises_in(IndexError, "{OUT_OF_RANGE}{MAX}", cleared.pop)
        raises_in(IndexError, "{OUT_OF_RANGE}0", cleared.pop, 0)
        halvek.close()
        """, tmp_path)
    fresh(f"""
        halvek.open("px", "r")
        same(m.Root().items, {model.strip()})
        halvek.close()
        """, tmp_path)


def test_values_are_found_by_equality_and_memo_objects_by_identity(tmp_path):
    fresh("""
        halvek.open("px")
        a, b = m.Item(n=1), m.Item(n=1)
        l = halvek.list([1, "x", 10**12, a, b])
        l.append(10)
        assert l.index(10) == len(l) - 1 and l.count(10) == 1
        l.remove(10)
        assert 10 not in l and len(l) == 5
        for value in ("x", 10**12, 1):
            assert l.count(value) == 1 and l[l.index(value)] == value, value
        assert l.count(10**13) == 0 and 10**13 not in l
        # memo objects compare by identity: b is found at its own place, not at a's
        assert l.index(a) == 3 and l.index(b) == 4 and l.count(b) == 1
        assert l[3] is a and a in l
        l.remove(b)
        assert list(l) == [1, "x", 10**12, a]
        halvek.commit()
        halvek.clear_cache()
        assert l.index("x") == 1 and l.index(10**12) == 2 and l.count(a) == 1
        for method in ("index", "count", "remove"):
            raises(TypeError, method + "() takes one argument.", getattr(l, method))
        raises(TypeError, "append() takes exactly one argument", l.append, 1, 2)
        raises(TypeError, "extend() takes one argument.", l.extend)
        halvek.close()
        """, tmp_path)


def test_operators_make_new_lists_in_the_lists_prefix(tmp_path):
    fresh("""
        halvek.open("px")
        l = halvek.list([1, "a"])
        for n in (0, -3, 1, 3):
            for made in (l * n, n * l):
                assert type(made) is List and made == [1, "a"] * n and made is not l, n
        assert type(l + (2,)) is List and l + (2,) == [1, "a", 2] and l + [] == [1, "a"]
        assert l + (x for x in "bc") == [1, "a", "b", "c"] and l + l == [1, "a", 1, "a"]
        assert l == [1, "a"], "the operands stay"
        raises(TypeError, "extend() argument must be iterable.", lambda: l + 5)
        raises(TypeError, 'can only concatenate list (not "List") to list', lambda: [0] + l)
        raises(TypeError, 'can only concatenate tuple (not "List") to tuple', lambda: (0,) + l)
        raises(TypeError, "can't multiply sequence by non-int of type 'List'", lambda: l * "x")
        copy = l.copy()
        copy.append(2)
        assert type(copy) is List and l == [1, "a"] and copy == [1, "a", 2]

        # equality with Lists and plain lists, nothing else; no ordering
        assert l == [1, "a"] and not (l != [1, "a"]) and [1, "a"] == l
        assert l != [1, "a", 2] and l != [1] and l != ["a", 1]
        assert l != (1, "a") and not (l == (1, "a")) and l != "x"
        ints = halvek.list([1, 2])
        assert ints * 1 == ints and ints != ints * 2 and not (ints == ints * 2) and ints != halvek.list()
        raises(TypeError, "'<' not supported between instances of 'List' and 'List'", lambda: l < l)
        raises(TypeError, "'>=' not supported between instances of 'List' and 'list'", lambda: l >= [1])
        assert str(halvek.list()) == "[]" and repr(l) == "[1, 'a']" and str(halvek.list([l])) == "[[1, 'a']]"

        # += and *= rebind the member to a new List in the object's prefix
        o = m.Item(items=[1])
        first = o.items
        o.items += [2]
        assert o.items == [1, 2] and o.items is not first and first == [1] and type(o.items) is List
        o.items *= 0
        assert o.items == [] and type(o.items) is List
        halvek.commit()
        print(halvek.uuid(o))
        halvek.close()
        """, tmp_path)


def test_lists_compare_item_by_item_by_value(tmp_path):
    # values stored apart (a str, a large int, a nested List) or in other forms (1 and 1.0)
    # compare by value, in one prefix and across two
    fresh("""
        halvek.open("px")
        a, b = m.WithEquality(1), m.WithEquality(11)
        cases = [
            ([1, "a"], [1, "a"], True),
            (["a", 10**18, [1, "b"], [[2.5]]], ["a", 10**18, [1, "b"], [[2.5]]], True),
            ([1, 2.0, True], [1.0, 2, 1], True),
            ([a], [b], True),
            ([], [], True),
            (["a"], ["b"], False),
            ([10**18], [10**18 + 1], False),
            ([[1, "b"]], [[1, "c"]], False),
            (["a", 1], ["a", 1, None], False),
            ([a], [m.WithEquality(2)], False),
        ]
        for left, right, equal in cases:
            for prefix in ("px", "py"):
                ours = halvek.list(left)
                halvek.open(prefix)
                theirs = halvek.list(right)
                halvek.open("px")
                assert (ours == theirs) is equal and (ours != theirs) is not equal, (left, right, prefix)
                assert (theirs == ours) is equal and (ours == ours.copy()) is True, (left, right, prefix)

        # an error of an item's == is the comparison's error (a str key fails its % 10)
        l = halvek.list(["a", m.WithEquality("x")])
        other = halvek.list(["a", m.WithEquality("y")])
        for compare in (lambda: l == other, lambda: l != other):
            raises(TypeError, "not all arguments converted during string formatting", compare)
        raises(TypeError, "not all arguments converted during string formatting", lambda: m.WithEquality("z") in l)
        assert "a" in l and l[1] in l and m.WithEquality(13) not in halvek.list([m.WithEquality(4)])
        assert m.WithEquality(13) in halvek.list([m.WithEquality(3)])
        """, tmp_path)


def test_the_module_list_function(tmp_path):
    fresh("""
        raises(RuntimeError, "halvek: no default prefix exists", halvek.list)
        halvek.open("px")
        assert halvek.list() == [] and halvek.list(range(3)) == [0, 1, 2] and halvek.list("ab") == ["a", "b"]
        assert halvek.list(halvek.list([1])) == [1] and halvek.list({5: 6}) == [5]
        raises(TypeError, "list() takes exactly one or zero argument", halvek.list, 1, 2)
        raises(TypeError, "extend() argument must be iterable.", halvek.list, 5)
        def failing():
            yield 1
            raise ValueError("part way")
        raises(ValueError, "part way", halvek.list, failing())
        # a List called directly is an empty shell
        shell = List()
        gone = "Instance of type: hvk::object_model::List<hvk::python::PyToolkit> is no longer accessible"
        for call in (len, iter, str, lambda s: s.copy(), lambda s: s.clear(), lambda s: s[0], lambda s: s + [],
                     lambda s: s * 2, lambda s: s == [], lambda s: s.append(1), lambda s: s.pop()):
            raises(RuntimeError, gone, call, shell)
        raises(RuntimeError, "Instance of type: hvk::object_model::ListIterator<hvk::python::PyToolkit> "
               "is no longer accessible", next, getattr(halvek.types, "halvek.ListIterator")())
        halvek.close()
        """, tmp_path)


def test_iterators_follow_the_list_as_it_changes(tmp_path):
    fresh("""
        halvek.open("px")
        l = halvek.list(["a", "b"])
        seen = []
        for item in l:
            seen.append(item)
            if len(l) < 5:
                l.append(item + "+")
        assert seen == ["a", "b", "a+", "b+", "a++"] and len(l) == 5

        l = halvek.list(["a", "b", "c", "d"])
        it = iter(l)
        assert iter(it) is it and [next(it), next(it)] == ["a", "b"]
        l.pop(0)
        assert list(it) == ["d"], "two consumed: the third of [b, c, d]"
        raises(StopIteration, "", next, it)
        assert list(reversed(l)) == ["d", "c", "b"] and "c" in l and "a" not in l

        # assignment and deletion leave an iterator where it is
        it = iter(l)
        next(it)
        l[1] = "C"
        del l[0]
        assert list(it) == ["d"]

        # an iterator outlives its List's name and goes on after a commit
        o = m.Root()
        o.items = list(range(6))
        it = iter(o.items)
        assert [next(it), next(it)] == [0, 1]
        halvek.commit()
        o.items.append(6)
        halvek.commit()
        halvek.clear_cache()
        assert list(it) == [2, 3, 4, 5, 6]
        it = iter(halvek.list([1, 2]))
        assert list(it) == [1, 2]
        halvek.close()
        """, tmp_path)


def test_a_stored_list_and_its_load(tmp_path):
    fresh("""
        halvek.open("px")
        o = m.Item()
        o.x = [1, "a", None, 2.5, [3, [4]]]
        assert type(o.x) is List and o.x is o.x and type(o.x[4]) is List and o.x[4][1] == [4]
        loaded = halvek.load(o)["x"]
        assert loaded == [1, "a", None, 2.5, [3, [4]]]
        assert type(loaded) is list and type(loaded[4]) is list and type(loaded[4][1]) is list
        assert halvek.load(o.x) == loaded and halvek.load([o.x, [o.x]]) == [loaded, [loaded]]
        # a replaced member's List goes; one held by Python stays readable
        o.y = [1, [2, "b"]]
        inner = o.y[1]
        o.y = None
        held = o.x
        o.x = None
        halvek.commit()
        assert inner == [2, "b"] and held[4] == [3, [4]] and halvek.load(held)[4] == [3, [4]]
        halvek.close()
        """, tmp_path)


def test_a_refused_mutation_leaves_the_list_and_the_prefix_as_they_were(tmp_path):
    writes = """
        def refusals(l, error, text, content=(1, 2, 3)):
            # every mutation and every creator, each refused with the text
            for call in (lambda: l.append(9), lambda: l.extend([9]), lambda: l.extend(l), l.pop, lambda: l.pop(0),
                         lambda: l.remove(1), l.clear, lambda: l.__setitem__(0, 9), lambda: l.__delitem__(0),
                         l.copy, lambda: l + [9], lambda: l * 2, lambda: 2 * l, lambda: l * 0, lambda: halvek.list([9])):
                raises(error, text, call)
            assert l == list(content), list(l)
    """
    fresh(writes + """
        halvek.open("px")
        o = m.Root()
        o.items = [1, 2, 3]
        halvek.commit()
        before = halvek.get_state_num()
        l = o.items
        r = halvek.begin_read_only()
        refusals(l, RuntimeError, "halvek read_only context forbids mutation")
        r.close()

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            l.append(4)
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            assert l[(0, 3)] == [1, 4] and len(l) == 4, "reads pass"
            try:
                refusals(l, RuntimeError, OTHER_TASK, (1, 2, 3, 4))
            finally:
                done.set()

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))
        asyncio.run(main())
        assert l == [1, 2, 3] and halvek.get_state_num() == before
        halvek.close()
        """, tmp_path)
    fresh(writes + """
        halvek.open("px", "r")
        l = m.Root().items
        refusals(l, RuntimeError, "Cannot modify read-only prefix: px")
        it = iter(l)
        next(it)
        halvek.close()
        raises(RuntimeError, "Object instance inaccessible", next, it)
        raises(RuntimeError, "Object instance inaccessible", len, l)
        refusals_closed = (lambda: l.append(9), l.pop, l.clear, l.copy, lambda: l + [9], lambda: l * 0, lambda: l[0],
                           lambda: iter(l))
        for call in refusals_closed:
            raises(RuntimeError, "Object instance inaccessible", call)
        halvek.open("px", "r")
        assert m.Root().items == [1, 2, 3]
        halvek.close()
        """, tmp_path)


def test_an_atomic_section_takes_back_what_list_calls_wrote(tmp_path):
    fresh("""
        halvek.open("px")
        o = m.Root()
        o.items = ["a", "b", "c"]
        l = o.items
        c = halvek.begin_atomic()
        l.append("d")
        l.pop(0)
        l[0] = "B"
        l.extend("xy")
        l.remove("c")
        o.other = l * 2
        c.cancel()
        assert l == ["a", "b", "c"] and not hasattr(o, "other")
        c = halvek.begin_atomic()
        l.clear()
        c.cancel()
        assert l == ["a", "b", "c"]
        halvek.commit()
        halvek.close()
        halvek.open("px", "r")
        assert m.Root().items == ["a", "b", "c"]
        halvek.close()
        """, tmp_path)
