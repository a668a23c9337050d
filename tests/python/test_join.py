"""join: the tuples of one object per dimension tagged with a common object of the tag source,
checked against the model that join_shapes.tagged builds beside its tagging (one pair per shared
source). Each test runs in a fresh interpreter over its own root folder."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import halvek
import join_shapes as js
halvek._init({root!r}, {{"autocommit": False}})
halvek.open("px")

def ns(items):
    return sorted(tuple(o.n for o in t) for t in items)

CLOSED = "JoinIterator is no longer accessible (prefix or snapshot closed)"
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_a_join_yields_one_tuple_per_shared_source_in_dimension_order(tmp_path):
    fresh("""
        sources, objects, pairs = js.tagged(40, 30, 8, seed=5)
        halvek.commit()
        # some pairs share two sources, some objects and sources tag or have none
        assert len(set(pairs)) < len(pairs) < 40 * 30
        swapped = sorted((b, a) for a, b in pairs)
        # (dimensions, tag source, other keywords, the kinds of a tuple's items, the model)
        cases = [
            ((halvek.find(js.Left), halvek.find(js.Right)), halvek.find(js.Source), {}, (js.Left, js.Right), pairs),
            ((js.Left, js.Right), js.Source, {"other": 1}, (js.Left, js.Right), pairs),
            ((js.Right, halvek.find(js.Left)), js.Source, {}, (js.Right, js.Left), swapped),
            ((js.Left, js.Right), js.Spare, {}, None, []),
            ((js.Left, js.Fresh), js.Source, {}, None, []),
            ((), js.Source, {}, None, []),
        ]
        for dimensions, on, keywords, kinds, model in cases:
            j = halvek.join(*dimensions, on=on, **keywords)
            assert type(j) is halvek.types.JoinIterable
            items = list(j)
            assert ns(items) == model, (dimensions, on)
            for t in items:
                assert type(t) is tuple and tuple(map(type, t)) == kinds, t
            assert len(j) == len(items) and bool(j) == bool(items)
            # a join is iterated and counted again, also while a pass stands part way
            it = iter(j)
            assert type(it) is halvek.types.JoinIterator and iter(it) is it
            first = next(it, None)
            assert ns(j) == model and len(j) == len(model)
            assert ns(([first] if first else []) + list(it)) == model
            assert next(it, None) is None

        # memo types stand for the objects of the current prefix, or of the one named
        halvek.open("py")
        assert list(halvek.join(js.Left, js.Right, on=js.Source)) == []
        for name in ("px", b"px"):
            assert ns(halvek.join(js.Left, js.Right, on=js.Source, prefix=name)) == pairs
    """, tmp_path)


def test_a_commit_between_two_next_calls_loses_nothing(tmp_path):
    fresh("""
        sources, objects, pairs = js.tagged(200, 200, 24, seed=11)
        for s in sources:
            halvek.tags(s).add("src")
        # not committed: the pass begins on pages of this cycle, which the first commit changes
        it = iter(halvek.join(js.Left, js.Right, on=halvek.find("src")))
        seen = []
        for k, t in enumerate(it):
            seen.append(tuple(o.n for o in t))
            # into the tag source's list too: such objects tag nothing, so they add no tuple
            for o in t:
                halvek.tags(o).add("seen", "src")
            halvek.commit()
        assert sorted(seen) == pairs
    """, tmp_path)


def test_bad_arguments_are_refused_and_change_nothing(tmp_path):
    fresh("""
        sources, objects, pairs = js.tagged(10, 10, 3, seed=3)
        halvek.commit()
        halvek.open("py")
        in_py = halvek.find(js.Left, prefix="py")
        halvek.open("px")

        def part_way():
            yield js.Fresh
            raise ValueError("part way")

        missing_on = "join() missing 1 required keyword argument: 'on'"
        cases = [
            (lambda: halvek.join(js.Left, js.Right), TypeError, missing_on),
            (lambda: halvek.join(js.Left, js.Right, prefix="px"), TypeError, missing_on),
            (lambda: halvek.join(js.Left, on=js.Source, prefix=3), TypeError,
             "join() argument 'prefix' must be str or bytes, not int"),
            (lambda: halvek.join(js.Fresh, 1, on=js.Source), RuntimeError, "Invalid argument type in join() query"),
            (lambda: halvek.join(js.Fresh, [1], on=js.Source), RuntimeError, "Expected an ObjectIterable object"),
            (lambda: halvek.join(js.Fresh, on=1), RuntimeError, "Invalid argument type in join() query"),
            (lambda: halvek.join(halvek.find(js.Left), in_py, on=js.Source), RuntimeError,
             "Inconsistent prefixes in join() query"),
            (lambda: halvek.join(*part_way(), on=js.Source), ValueError, "part way"),
        ]
        for call, error, text in cases:
            raises(error, text, call)
        # no class was made for the refused joins' memo type, and the tags are as they were
        raises(RuntimeError, "Class not found: join_shapes.Fresh", halvek.get_schema, js.Fresh)
        assert ns(halvek.join(js.Left, js.Right, on=js.Source)) == pairs
    """, tmp_path)


def test_a_closed_prefix_makes_its_joins_inaccessible(tmp_path):
    fresh("""
        sources, objects, pairs = js.tagged(10, 10, 3, seed=3)
        halvek.commit()
        j = halvek.join(js.Left, js.Right, on=js.Source)
        it = iter(j)
        next(it)
        del sources, objects
        halvek.open("py")
        halvek.close("px")
        for call in (iter, len, next):
            raises(RuntimeError, CLOSED, call, it if call is next else j)

        # a join or a pass made by calling its type holds nothing
        for empty, calls in ((halvek.types.JoinIterable(), (iter, len, bool)), (halvek.types.JoinIterator(), (next,))):
            for call in calls:
                try:
                    call(empty)
                except RuntimeError as e:
                    assert str(e).endswith("is no longer accessible"), e
                else:
                    raise AssertionError(call)
    """, tmp_path)
