"""The views of tuples, lists, sets and dicts stored inside an immutable record: what they read,
find and refuse, in the writing process and in a second one over the reopened prefix; a graph
through them loaded to plain values; ids and getattr_as of what a record holds inline. Each test
runs in fresh interpreters over its own root folder; the memo types come from embedded_shapes."""
import textwrap

import pytest

from fresh import run_fresh

PRELUDE = """
import gc
import embedded_shapes as e
halvek._init({root!r}, {{"autocommit": False}})
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


# Run over a Whole `w` of MEMBERS, written or read back: (expression, value it equals).
VALUES = """
KEYS = [1, "k", (1, 2), ((1, 2), 3)]
VALUES = [
    ("len(w.t), len(w.s), len(w.d), len(w.empty)", (4, 2, 4, 0)),
    ("w.t[0], w.t[1], w.t[-1][0], w.t[-3]", (1, "a", 4, "a")),
    ("type(w.t[-1]).__name__, type(w.l).__name__, list(w.l)", ("EmbeddedTuple", "EmbeddedTuple", [5, 6])),
    ("w.t.count(1), w.t.count(1.0), w.t.count(9), w.t.index('a'), w.t.index(1.0)", (1, 1, 0, 1, 0)),
    # a view equals itself only, not the tuple it shows
    ("'a' in w.t, 9 in w.t, (2, 3) in w.t, w.t[2] == w.t[2], list(map(plain, w.t))", (True, False, False, False,
                                                                                     [1, "a", (2, 3), (4,)])),
    ("list(w.empty), repr(w.empty)", ([], "()")),
    ("1 in w.s, 1.0 in w.s, True in w.s, 'y' in w.s, [1] in w.s", (True, True, True, False, False)),
    ("type(iter(w.s)).__name__, repr(w.s) == '{' + ', '.join(map(repr, w.s)) + '}'", ("EmbeddedSetIterator", True)),
    ("w.d[1], w.d[1.0], w.d[True], w.bools[1], w.bools[1.0], w.floats[2]", ("one",) * 3 + ("true",) * 2 + ("two",)),
    ("w.floats[2.0], 2.5 in w.floats, w.zero[-0.0], w.zero[False], w.zero[0.0]", ("two", False, 0, 0, 0)),
    # a tuple key read back finds its value, nested ones too
    ("[plain(w.d[k]) for k in w.d], w.d[(1, 2)], w.d[((1, 2), 3)]", (["one", (8,), "pair", "nested"], "pair", "nested")),
    # dict() reads each key it is given back through the view
    ("[plain(v) for v in dict(w.d).values()]", ["one", (8,), "pair", "nested"]),
    ("plain(w.d.get('k')), w.d.get('missing'), w.d.get('missing', 7), w.d.get(1.0, 7)", ((8,), None, 7, "one")),
    ("list(map(plain, w.d)), [type(p).__name__ for p in w.d.items()]", (KEYS, ["tuple"] * 4)),
    ("[plain(p) for p in w.d.items()][1], type(w.d.keys()).__name__", (("k", (8,)), "EmbeddedDictIterator")),
    # past int64, or a kind the store has no element for: found nowhere, no error
    ("2 ** 70 in w.d, object() in w.d, 1j in w.d, w.d.get(2 ** 64, 'no')", (False, False, False, "no")),
    # 2**63 as a float has no int64: it finds a stored float only
    ("w.big.get(2.0 ** 63), w.big.get(2 ** 63 - 1), w.edge.get(2.0 ** 63, 'no')", ("f", None, "no")),
]
ERRORS = [
    (lambda w: w.t[4], IndexError, "tuple index out of range"),
    (lambda w: w.t[-5], IndexError, "tuple index out of range"),
    (lambda w: w.t.count(), TypeError, "count() takes one argument."),
    (lambda w: w.t.count(1, 2), TypeError, "count() takes one argument."),
    (lambda w: w.t.index(), TypeError, "index() takes one argument."),
    (lambda w: w.t.index(9), ValueError, "tuple.index(x): x not in tuple"),
    (lambda w: w.d[[1]], TypeError, "unhashable type: 'list'"),
    (lambda w: [1] in w.d, TypeError, "unhashable type: 'list'"),
    (lambda w: w.d.get([1]), TypeError, "unhashable type: 'list'"),
    (lambda w: w.d.get(), TypeError, "get() takes one or two arguments."),
    (lambda w: w.d.get(1, 2, 3), TypeError, "get() takes one or two arguments."),
    (lambda w: w.d["missing"], KeyError, "'missing'"),
    (lambda w: w.d[(5, 6)], KeyError, "(5, 6)"),
    (lambda w: w.d.keys(1), TypeError, "EmbeddedDict.keys() takes no arguments (1 given)"),
    (lambda w: w.t.__setitem__(0, 1), AttributeError, "'halvek.EmbeddedTuple' object has no attribute '__setitem__'"),
    (lambda w: w.d.__setitem__(1, 1), AttributeError, "'halvek.EmbeddedDict' object has no attribute '__setitem__'"),
    (lambda w: w.s.add(1), AttributeError, "'halvek.EmbeddedSet' object has no attribute 'add'"),
]

def plain(value):
    return tuple(map(plain, value)) if type(value).__name__ in ("tuple", "EmbeddedTuple") else value

def check(w):
    for expression, expected in VALUES:
        got = eval(expression, dict(globals(), w=w))
        assert got == expected, (expression, got, expected)
    for call, error, text in ERRORS:
        raises(error, text, call, w)
    try:
        w.d[(5, 6)]
    except KeyError as missing:
        assert missing.args == ((5, 6),)
    keys = w.d.keys()
    assert list(map(plain, keys)) == KEYS and list(keys) == [], "consumed once"
    # nested views share the root, and keep it alive
    inner, pair = w.t[2], w.d["k"]
    return inner, pair
"""

MEMBERS = """dict(t=(1, "a", (2, 3), [4]), l=[5, 6], s={1, "x"}, empty=(),
          d={1: "one", "k": (8,), (1, 2): "pair", ((1, 2), 3): "nested"}, bools={True: "true"},
          floats={2.0: "two"}, zero={0: 0}, big={2.0 ** 63: "f"}, edge={2 ** 63 - 1: "i"})"""


def test_tuple_set_and_dict_views_read_find_and_refuse_as_their_python_peers(tmp_path):
    fresh(VALUES + textwrap.dedent(f"""
        halvek.open("px")
        w = e.Whole(**{MEMBERS})
        e.Holder().whole = w
        check(w)
        halvek.commit()
        halvek.close()
        """), tmp_path)
    fresh(VALUES + textwrap.dedent("""
        halvek.open("px", "r")
        inner, pair = check(e.Holder().whole)
        items, members = e.Holder().whole.d.items(), iter(e.Holder().whole.s)
        halvek.clear_cache()
        gc.collect()
        assert list(inner) == [2, 3] and pair[0] == 8 and pair.count(8) == 1
        assert plain(next(items)) == (1, "one") and next(members) in (1, "x")
        halvek.close()
        for call, args in ((len, (inner,)), (next, (items,)), (next, (members,)), (repr, (pair,))):
            raises(RuntimeError, "Object is no longer accessible", call, *args)
        """), tmp_path)


def test_load_walks_views_and_embedded_children_to_plain_values(tmp_path):
    # enum members are left to the enum tests
    check = """
        expected = {"items": [1, (2, [3])], "map": {"a": [1], (1, 2): [4]},
                    "whole": {"part": {"x": 1, "inner": {"x": 2}}, "t": (1, (2, "b")), "l": (3, (4,)),
                              "s": [5], "d": {"k": (6,), (1, (2,)): {"n": (7,)}}, "n": 0}}
        loaded = halvek.load(root)
        assert loaded == expected, loaded
        whole = loaded["whole"]
        assert type(whole["t"][1]) is tuple and type(whole["d"]["k"]) is tuple and type(whole["s"]) is list
        assert halvek.load_all(root) == expected
        del expected["whole"]
        assert halvek.load(root, exclude=("whole",)) == expected
        """
    fresh("""
        halvek.open("px")
        root = e.Node()
        e.Holder().root = root
        root.items = [1, (2, {3})]
        root.map = {"a": [1], (1, 2): {4}}
        root.whole = e.Whole(part=e.Part(x=1, inner=e.Part(x=2)), t=(1, (2, "b")), l=[3, [4]], s={5},
                             d={"k": (6,), (1, (2,)): {"n": [7]}}, n=0)
        """ + check + """
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        root = e.Holder().root
        """ + check + """
        halvek.close()
        """, tmp_path)


def test_ids_and_getattr_as_reach_what_a_record_holds_inline(tmp_path):
    fresh("""
        halvek.open("px")
        w = e.Whole(p=e.Part(x=3), s="text", t=(1, 2), d={"a": 1}, n=4)
        e.Holder().whole = w
        for stage in ("stored", "committed"):
            # an embedded object's id exists as long as fetch gives its view
            view_id = halvek.uuid(w.p)
            assert halvek.exists(view_id) and halvek.fetch(view_id) == w.p, stage
            assert halvek.exists(view_id, e.Part) and not halvek.exists(view_id, e.Whole), stage
            rows = [("p", e.Part, w.p), ("s", str, "text"), ("n", int, 4)]
            for name, kind, value in rows:
                assert halvek.getattr_as(w, name, kind) == value, (stage, name)
            assert list(halvek.getattr_as(w, "t", tuple)) == [1, 2]
            assert halvek.getattr_as(w, "d", dict)["a"] == 1
            # a view of an embedded object has no core of its own: it reads as its attributes
            assert halvek.getattr_as(w.p, "x", int) == 3 and halvek.getattr_as(w.p, "double", int)() == 6
            halvek.commit()
            halvek.clear_cache()
            w = e.Holder().whole
        halvek.close()
        """, tmp_path)


# Random members against their plain values: the seed makes the same ones in both processes.
CHURN = """
import random
seed = {seed}
rng = random.Random(seed)
MISSING = object()

def scalar():
    return rng.choice([
        lambda: rng.randrange(-1000, 1000), lambda: rng.randrange(-(1 << 63), 1 << 63),
        lambda: rng.choice([None, True, False, 0, 1, 0.0, 1.0, -0.0]), lambda: float(rng.randrange(-50, 50)),
        lambda: rng.random() * 1e6, lambda: "s%d" % rng.randrange(50), lambda: rng.randbytes(rng.randrange(4)),
        lambda: tuple(scalar() for _ in range(rng.randrange(3)))])()

def members():
    keys = [scalar() for _ in range(rng.randrange(12))]
    return dict(t=tuple(scalar() for _ in range(rng.randrange(6))), l=[scalar() for _ in range(rng.randrange(6))],
                s=set(keys), d={{key: scalar() for key in keys}})

def plain(value):
    return tuple(map(plain, value)) if type(value).__name__ in ("tuple", "EmbeddedTuple") else value

def twins(key):
    # the keys Python holds equal to it, of other kinds
    if isinstance(key, (bool, int, float)) and key == int(key):
        return [int(key), float(key), bool(key)] if key in (0, 1) else [int(key), float(key)]
    return [key]

def check(wholes, models, where):
    for whole, model in zip(wholes, models):
        assert plain(whole.t) == model["t"] and plain(whole.l) == tuple(model["l"]), (seed, where)
        assert sorted(map(repr, map(plain, whole.s))) == sorted(map(repr, model["s"])), (seed, where)
        # keys, values and items walk the stored pairs in one order
        keys = list(map(plain, whole.d))
        assert sorted(map(repr, keys)) == sorted(map(repr, model["d"])), (seed, where)
        assert [plain(p) for p in whole.d.items()] == list(zip(keys, map(plain, whole.d.values()))), (seed, where)
        for key in model["d"]:
            for probe in twins(key) + [("absent", key)]:
                got, expected = plain(whole.d.get(probe, MISSING)), model["d"].get(probe, MISSING)
                assert got == expected or got is expected, (seed, where, key, probe, got, expected)
                assert (probe in whole.d) == (probe in model["d"]), (seed, where, probe)
                # the set compares its items as read: a stored tuple is a view, equal to no tuple
                if not isinstance(probe, tuple):
                    assert (probe in whole.s) == (probe in model["s"]), (seed, where, probe)

models = [members() for _ in range(20)]
"""


@pytest.mark.parametrize("seed", [5, 23])
def test_random_members_read_back_as_their_plain_values(tmp_path, seed):
    churn = CHURN.format(seed=seed)
    fresh(churn + textwrap.dedent("""
        halvek.open("px")
        wholes = [e.Whole(**model) for model in models]
        e.Holder().wholes = tuple(wholes)
        check(wholes, models, "written")
        halvek.commit()
        halvek.clear_cache()
        check(e.Holder().wholes, models, "committed")
        halvek.close()
        """), tmp_path)
    fresh(churn + textwrap.dedent("""
        halvek.open("px", "r")
        check(e.Holder().wholes, models, "reopened")
        halvek.close()
        """), tmp_path)
