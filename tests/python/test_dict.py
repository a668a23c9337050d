"""The stored Dict from Python, beside a plain dict that takes the same steps: reads, assignment,
deletion, the methods and their argument errors, keys of every kind found again by another
process whatever its hash seed, views and iterators over a changing dict, stored dict members
and their load, a reader process that holds a Dict another process changes and clears, and the
refusals, each of which leaves the dict and the prefix as they were. Each test runs in fresh
interpreters over its own root folder."""
import textwrap

from fresh import FreshProcess, run_fresh

PRELUDE = """
import asyncio, datetime, decimal, os.path
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
Dict = halvek.types.Dict
OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; "
              "use hvk.async_atomic() to serialize halvek mutations")

def same(d, model):
    assert type(d) is Dict
    assert dict(d.items()) == model and len(d) == len(model), (dict(d.items()), model)
    assert all(d[k] == v and k in d for k, v in model.items()) and sorted(map(repr, d)) == sorted(map(repr, model))

def key_error(text, call, *args):
    try:
        call(*args)
    except KeyError as e:
        assert e.args == (text,), e.args
    else:
        raise AssertionError("no KeyError: " + text)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_dict_beside_a_plain_dict(tmp_path):
    fresh("""
        halvek.open("px")
        d, model = halvek.dict(), {}
        steps = [
            ("set", lambda s: s.__setitem__(1, "a")),
            ("set str", lambda s: s.__setitem__("k", [1, 2])),
            ("replace", lambda s: s.__setitem__(1, "b")),
            ("replace under an equal key", lambda s: s.__setitem__(1.0, "c")),
            ("keys sharing a hash", lambda s: s.update({"ab": 1, "ab\\0zz": 2, (1, 2): 3, (2, 1): 4})),
            ("update pairs", lambda s: s.update([(5, 6), (7, 8)])),
            ("a two-item list is a pair", lambda s: s.update([[9, 10]])),
            ("keywords", lambda s: s.update(a=1, b=None)),
            ("a mapping and keywords", lambda s: s.update({"c": 3}, c=4)),
            ("update from itself", lambda s: s.update(s)),
            ("update from a Dict", lambda s: s.update(halvek.dict({"x": 1, 5: 60}))),
            ("pop", lambda s: s.pop(7)),
            ("pop a default", lambda s: s.pop("absent", 5)),
            ("get", lambda s: s.get("ab")),
            ("get a default", lambda s: s.get("absent", 5)),
            ("get none", lambda s: s.get("absent")),
            ("setdefault present", lambda s: s.setdefault("ab", 9)),
            ("setdefault absent", lambda s: s.setdefault("new", 9)),
            ("setdefault none", lambda s: s.setdefault("none")),
            ("del", lambda s: s.__delitem__("ab")),
            ("del in a shared bucket", lambda s: s.__delitem__((2, 1))),
        ]
        for name, step in steps:
            got, want = step(d), step(model)
            assert got == want, (name, got, want)
            same(d, model)
        # the stored key stays when an equal one assigns: 1 is 1.0 is True
        assert [k for k in d if k == 1] == [1] and type(next(k for k in d if k == 1)) is int
        d[True] = "t"
        assert d[1] == d[1.0] == "t" and len(d) == len(model)
        model[1] = "t"

        # refusals change nothing
        refusals = [
            (KeyError, "2", lambda: d[2]),
            (KeyError, "missing", lambda: d.__delitem__("missing")),
            (KeyError, "not found", lambda: d.pop("missing")),
            (KeyError, "Cannot get hash for key: []", lambda: d[[]]),
            (TypeError, "Unable to find hash function for key of type: list", lambda: d.__setitem__([], 1)),
            (TypeError, "Unable to find hash function for key of type: tuple", lambda: d.__setitem__((1, []), 1)),
            (TypeError, "Unable to find hash function for key of type: dict", lambda: d.__delitem__({})),
            (TypeError, "unhashable type: 'list'", lambda: [] in d),
            (TypeError, "unhashable type: 'list'", lambda: d.get([])),
            (TypeError, "unhashable type: 'list'", lambda: d.pop([], 1)),
            (RuntimeError, "Type unsupported by halvek: frozenset", lambda: d.__setitem__(frozenset(), 1)),
            (RuntimeError, "Integer out of range for Int64", lambda: d.__setitem__(2 ** 70, 1)),
            (RuntimeError, "Integer out of range for Int64", lambda: d.__setitem__("big", 2 ** 64)),
            (TypeError, " get expected at least 1 argument", d.get),
            (TypeError, "fromkeys expected at most 2 arguments", lambda: d.get(1, 2, 3)),
            (TypeError, " get expected at least 1 argument", d.pop),
            (TypeError, "fromkeys expected at most 2 arguments", lambda: d.pop(1, 2, 3)),
            (TypeError, "setdefault expected at least 1 argument", d.setdefault),
            (TypeError, "setdefault expected at most 2 arguments", lambda: d.setdefault(1, 2, 3)),
            (TypeError, " fromkeys expected at least 1 argument", d.fromkeys),
            (TypeError, "fromkeys expected at most 2 arguments", lambda: d.fromkeys(1, 2, 3)),
            (TypeError, "argument must be a sequence or dict", lambda: d.fromkeys(5)),
            (TypeError, "dict expected at most 1 argument", lambda: d.update({}, {})),
            (TypeError, "argument must be a sequence or dict", lambda: d.update(1)),
            (TypeError, "dict expected at most 1 argument", lambda: halvek.dict({}, {})),
            (TypeError, "argument must be a sequence or dict", lambda: halvek.dict(1)),
            (TypeError, "'<' not supported between instances of 'Dict' and 'Dict'", lambda: d < d),
        ]
        for error, text, call in refusals:
            if error is KeyError:
                key_error(text, call)
            else:
                raises(error, text, call)
            same(d, model)

        # update stops at the first pair that fails, the pairs before it kept
        length = "dictionary update sequence element #0 has length 1; 2 is required"
        for pairs, error, text, kept in [
            ([(11, 1), (12,)], ValueError, length, [11]),
            ([(13, 1), (1, 2, 3), (14, 1)], ValueError, length, [13]),
            ([(15, 1), 5], ValueError, length, [15]),
            ([(16, 1), ([], 1), (17, 0)], TypeError, "Unable to find hash function for key of type: list", [16]),
            ([(18, 1), ("v", 2 ** 64), (19, 0)], RuntimeError, "Integer out of range for Int64", [18]),
        ]:
            taken = []
            def walk():
                for pair in pairs:
                    taken.append(pair)
                    yield pair
            raises(error, text, d.update, walk())
            assert len(taken) == len(kept) + 1, (pairs, taken)
            model.update({k: 1 for k in kept})
            same(d, model)
        # so do fromkeys and setdefault: the new dict goes, the read after a failed one is not made
        taken = []
        def keys():
            for key in ("f1", [], "f2"):
                taken.append(key)
                yield key
        raises(TypeError, "Unable to find hash function for key of type: list", d.fromkeys, keys())
        assert taken == ["f1", []]
        raises(RuntimeError, "Integer out of range for Int64", d.setdefault, "sd", 2 ** 64)
        same(d, model)

        # fromkeys makes a new Dict in the current prefix, whatever the prefix of the one asked
        halvek.open("py")
        made = d.fromkeys(["x", "y"], 0)
        assert type(made) is Dict and made == {"x": 0, "y": 0} and d.fromkeys("ab") == {"a": None, "b": None}
        halvek.close("py")
        raises(RuntimeError, "Object instance inaccessible", len, made)
        same(d, model)
        halvek.open("px")

        # == with Dicts and plain dicts of the same pairs, nothing else
        copy = d.copy()
        assert type(copy) is Dict and copy == d and d == model and model == d and d == dict(d.items())
        assert not (d != copy) and d != [] and not (d == []) and d != 5 and d != {1: "t"}
        copy["k"] = [1, 3]
        assert copy != d and d != dict(copy.items()) and halvek.dict() == {} and halvek.dict() != {1: 2}
        assert str(halvek.dict()) == "{}" and repr(halvek.dict({"a": 1})) == "{'a': 1}"
        assert eval(repr(d)) == model
        loop = halvek.dict()
        loop["me"] = loop
        assert repr(loop) == "{'me': {...}}"
        assert list(halvek.dict({"a": 1})) == ["a"] and list(halvek.dict({"a": 1}).items()) == [("a", 1)]
        assert len(d.values()) == len(d) and sorted(map(repr, d.values())) == sorted(map(repr, model.values()))

        # a stored dict reads back as it was, and loads as a plain dict
        m.Root().d = d
        halvek.commit()
        loaded = halvek.load(d)
        assert type(loaded) is dict and loaded == model and type(loaded["k"]) is list, loaded
        print(repr(model))
        halvek.close()
        """, tmp_path)


def test_keys_of_every_kind_are_found_by_a_process_of_another_hash_seed(tmp_path, monkeypatch):
    kinds = """
        def kinds(item):
            return [b"ab", b"ab\\0cd", -1, 0, 2 ** 63 - 1, -2 ** 63, 2.5, -0.5, None, (1, "a"), (2, 1),
                    (1, 2), (), datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 1, 12, 30),
                    decimal.Decimal("1.25"), item, os.path.join, "", "ab\\0zz"] + ["s%d" % i for i in range(10 ** 4)]
    """
    monkeypatch.setenv("PYTHONHASHSEED", "1")
    fresh(kinds + """
        halvek.open("px")
        item = m.Item()
        d = halvek.dict((key, i) for i, key in enumerate(kinds(item)))
        # 1, 1.0 and True are one key (as 0 and False are)
        d[1] = "one"
        d[1.0] = "float"
        d[True] = "bool"
        assert len(d) == len(kinds(item)) + 1 and d[1] == "bool"
        m.Root().d, m.Root().item = d, item
        halvek.commit()
        halvek.close()
        """, tmp_path)
    monkeypatch.setenv("PYTHONHASHSEED", "2")
    fresh(kinds + """
        halvek.open("px", "r")
        d, item = m.Root().d, m.Root().item
        keys = kinds(item)
        assert len(d) == len(keys) + 1 and len(list(d)) == len(d)
        for i, key in enumerate(keys):
            assert key in d and d[key] == i and d.get(key) == i, (key, d.get(key))
        assert d[1] == d[True] == d[1.0] == "bool" and 3 not in d and "s-1" not in d and b"a" not in d
        halvek.close()
        """, tmp_path)


def test_iterators_and_views_follow_the_dict_as_it_changes(tmp_path):
    fresh("""
        halvek.open("px")
        d = halvek.dict({i: i for i in range(5)})
        seen = []
        for key in d:
            seen.append(key)
            if len(d) < 8:
                d[key + 100] = 0
        assert len(seen) == len(set(seen)) == 8 and set(seen) == set(d), seen

        # keys of one hash: reassigning every value visits each key once, in place
        d = halvek.dict({(i, i): i for i in range(6)})
        assert len({halvek.hash(k) for k in d}) == 1
        for key in d:
            d[key] = -d[key]
        d.update(d)
        d.update(d.items())
        assert d == {(i, i): -i for i in range(6)}

        # a view's iterator goes on after a change as iter(d)'s does
        d = halvek.dict({"a": 1, "b": 2, "c": 3})
        keys, values, items = d.keys(), d.values(), d.items()
        assert type(keys).__name__ == "Dict" and type(keys) is not Dict and len(keys) == 3
        assert "a" in keys and 2 in values and ("c", 3) in items and "z" not in keys
        it, by_view = iter(d), iter(items)
        first, first_item = next(it), next(by_view)
        assert first_item[0] == first
        d["z"] = 26
        del d[first]
        # the keys not yet visited follow, the new one wherever its hash places it
        rest = list(it)
        assert first not in rest and set(rest) | {"z"} == set(d) and len(set(rest)) == len(rest), rest
        assert [k for k, _ in by_view] == rest
        assert len(keys) == 3 and sorted(values) == sorted(d.values())
        it = iter(d)
        assert iter(it) is it
        list(it)
        raises(StopIteration, "", next, it)

        # an iterator outlives its dict's name and goes on after a commit and a clear_cache
        o = m.Root()
        o.d = {i: str(i) for i in range(6)}
        it = iter(o.d.values())
        assert [next(it), next(it)] == ["0", "1"]
        halvek.commit()
        o.d[100] = "100"
        halvek.commit()
        halvek.clear_cache()
        assert list(it) == ["2", "3", "4", "5", "100"]
        o.d.clear()
        assert list(iter(o.d)) == [] and len(o.d) == 0
        halvek.close()
        """, tmp_path)


def test_a_plain_dict_member_becomes_a_dict_of_the_objects_prefix(tmp_path):
    fresh("""
        halvek.open("px")
        o = m.Item()
        m.Root().o = o
        halvek.open("py")
        o.x = {"a": 1, "b": [1, {"c": (2, "d")}], (1, 2): None}
        x = o.x
        assert type(x) is Dict and type(x["b"]) is halvek.types.List and type(x["b"][1]) is Dict
        assert o.x is x and x["b"][1] is o.x["b"][1]
        halvek.close("py")
        assert halvek.load(o) == {"x": {"a": 1, "b": [1, {"c": (2, "d")}], (1, 2): None}}
        # a dict with a key or value that cannot be stored leaves the member as it was
        for bad in ({1: 2 ** 64}, {"a": {frozenset(): 1}}, {"a": 1, 2 ** 64: 2}):
            try:
                o.x = bad
            except (AttributeError, RuntimeError):
                pass
            else:
                raise AssertionError(bad)
            assert o.x is x and halvek.load(x) == {"a": 1, "b": [1, {"c": (2, "d")}], (1, 2): None}
        # a replaced member's Dict goes, one held by Python stays readable
        o.y = {"k": {"inner": 1}}
        inner = o.y["k"]
        o.y = None
        halvek.commit()
        assert inner == {"inner": 1}
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        x = m.Root().o.x
        assert x == {"a": 1, "b": [1, {"c": (2, "d")}], (1, 2): None} and x["b"][1]["c"] == (2, "d")
        halvek.close()
        """, tmp_path)


def test_a_refused_mutation_leaves_the_dict_and_the_prefix_as_they_were(tmp_path):
    writes = """
        def refusals(d, error, text, content={"a": 1, "b": [2]}):
            # every mutation and every creator, each refused with the text
            for call in (lambda: d.__setitem__("a", 9), lambda: d.__setitem__("new", 9), lambda: d.__delitem__("a"),
                         lambda: d.pop("a"), lambda: d.setdefault("new", 1), lambda: d.update(new=1),
                         lambda: d.update([("a", 9)]), d.clear, d.copy, lambda: d.fromkeys(["k"]),
                         lambda: halvek.dict(a=1)):
                raises(error, text, call)
            assert d == content and len(d) == len(content), dict(d.items())
    """
    fresh(writes + """
        halvek.open("px")
        o = m.Root()
        o.d = {"a": 1, "b": [2]}
        halvek.commit()
        before = halvek.get_state_num()
        d = o.d
        r = halvek.begin_read_only()
        refusals(d, RuntimeError, "halvek read_only context forbids mutation")
        assert d["a"] == 1 and "b" in d and d.get("z", 5) == 5 and d.pop("z", 5) == 5, "reads pass"
        r.close()

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            d["c"] = 3
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            assert d["c"] == 3 and len(d) == 3, "reads pass"
            try:
                refusals(d, RuntimeError, OTHER_TASK, {"a": 1, "b": [2], "c": 3})
            finally:
                done.set()

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))
        asyncio.run(main())
        assert d == {"a": 1, "b": [2]} and halvek.get_state_num() == before

        # a Dict called directly is an empty shell
        shell = Dict()
        gone = "Instance of type: hvk::object_model::Dict<hvk::python::PyToolkit> is no longer accessible"
        for call in (len, iter, str, lambda s: s.copy(), lambda s: s.clear(), lambda s: s[0], lambda s: 0 in s,
                     lambda s: s.__setitem__(0, 1), lambda s: s == {}, lambda s: s.keys(), lambda s: s.update(a=1),
                     lambda s: s.get(0), lambda s: s.pop(0)):
            raises(RuntimeError, gone, call, shell)
        raises(RuntimeError, "Instance of type: hvk::object_model::DictIterator<hvk::python::PyToolkit> "
               "is no longer accessible", next, getattr(halvek.types, "halvek.DictIterator")())
        raises(RuntimeError, "Instance of type: hvk::object_model::DictView<hvk::python::PyToolkit> "
               "is no longer accessible", len, type(d.keys())())
        halvek.close()
        """, tmp_path)
    fresh(writes + """
        halvek.open("px", "r")
        d = m.Root().d
        refusals(d, RuntimeError, "Cannot modify read-only prefix: px")
        it, keys = iter(d), d.keys()
        next(it)
        halvek.close()
        for call in (lambda: next(it), lambda: len(d), lambda: d["a"], lambda: "a" in d, lambda: iter(d), lambda: len(keys),
                     lambda: iter(keys), lambda: d.get("a"), lambda: d.__setitem__("a", 1), d.copy, lambda: str(d),
                     lambda: d == {}, lambda: d.keys()):
            raises(RuntimeError, "Object instance inaccessible", call)
        halvek.open("px", "r")
        assert m.Root().d == {"a": 1, "b": [2]}
        halvek.close()
        """, tmp_path)


def test_an_atomic_section_takes_back_what_dict_calls_wrote(tmp_path):
    fresh("""
        halvek.open("px")
        o = m.Root()
        o.d = {"a": 1, "b": [2]}
        d = o.d
        c = halvek.begin_atomic()
        d["a"] = 10
        d["c"] = 3
        del d["b"]
        d.update(e=5)
        d.setdefault("f", 6)
        d.pop("e")
        o.copy, o.made, o.keys = d.copy(), halvek.dict(x=1), d.fromkeys("xy")
        c.cancel()
        assert d == {"a": 1, "b": [2]} and not hasattr(o, "copy") and not hasattr(o, "made")
        c = halvek.begin_atomic()
        d.clear()
        c.cancel()
        assert d == {"a": 1, "b": [2]}
        halvek.commit()
        halvek.close()
        halvek.open("px", "r")
        assert m.Root().d == {"a": 1, "b": [2]}
        halvek.close()
        """, tmp_path)


FOLLOWED_WRITER = """
import random
rng = random.Random(4)
halvek.open("px")
root = m.Root()
root.d = {}
d, model = root.d, {}
for round in range(30):
    for _ in range(rng.randrange(1, 8)):
        i = rng.randrange(20)
        k = rng.choice([i, "k%d" % i, (i % 4, i % 4)])
        v = rng.choice([i, "v" * i, [i, "w" * i], {"n": (i, None)}])
        d[k] = model[k] = v
    if round % 4 == 3:
        d.clear()
        model.clear()
    halvek.commit()
    print(halvek.get_state_num("px", True), repr(model), flush=True)
    assert sys.stdin.readline().strip() == "next"
halvek.close()
"""

FOLLOWING_READER = """
import time
halvek.open("px", "r")
d = m.Root().d
for line in sys.stdin:
    state, expected = line.split(" ", 1)
    deadline = time.monotonic() + 30
    while halvek.get_state_num("px", True) < int(state):
        assert time.monotonic() < deadline, state
        halvek.refresh()
    # the Dict held since the start reads as the one read anew
    for got in (d, m.Root().d):
        assert got == eval(expected) and len(got) == len(eval(expected)), (state, dict(got.items()), expected)
    print("ok", flush=True)
halvek.close()
"""


def test_a_reader_process_follows_a_dict_another_process_changes_and_clears(tmp_path):
    prelude = PRELUDE.format(root=str(tmp_path))
    writer = FreshProcess(prelude + textwrap.dedent(FOLLOWED_WRITER), tmp_path)
    line = writer.line()
    reader = FreshProcess(prelude + textwrap.dedent(FOLLOWING_READER), tmp_path)
    for round in range(30):
        reader.send(line)
        assert reader.line() == "ok"
        writer.send("next")
        if round < 29:
            line = writer.line()
    writer.finish()
    reader.finish()
