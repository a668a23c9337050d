"""The persistent Tuple from Python: a model table that runs the same reads on a Tuple and on the
plain tuple of the same items, in the writing process and in a second one after a commit; its
refusals and what they leave; builds from iterables whose length lies or that fail part way; its
hash beside the plain tuple's; the mutation scope of its creators; load. Each test runs in fresh
interpreters over its own root folder."""
import json
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio, datetime
import tuple_shapes as s
from tuple_shapes import Lying
root = {root!r}
halvek._init(root, {{"autocommit": False}})
Tuple = halvek.types.Tuple
TupleIterator = getattr(halvek.types, "halvek.TupleIterator")
BIG = 2 ** 40 + 7
CONTENTS = [(), (1,), (1, "a", None, 2.5, True), (BIG, -3, b"xy", "x" * 300, datetime.date(2020, 1, 2)),
            ((1, 2), "nested", ((3,),))]

def shown(x):
    # the text of a Tuple: plain tuples inside it are Tuples too
    return "(" + ", ".join(map(shown, x)) + ")" if type(x) is tuple else repr(x)

def same_reads(t, p):
    # every read of the Tuple t gives what the plain tuple p gives
    assert type(t) is Tuple
    n = len(p)
    assert len(t) == n and bool(t) == bool(p)
    assert [t[i] for i in range(-n, n)] == [p[i] for i in range(-n, n)]
    assert list(t) == list(p) and list(reversed(list(iter(t)))) == list(reversed(p))
    for x in p:
        assert t.count(x) == p.count(x) and t.index(x) == p.index(x) and x in t, x
    assert t == p and not (t != p) and p == t
    assert t != list(p) and not (t == list(p))
    assert hash(t) == hash(p)
    assert repr(t) == str(t) == shown(p)
    if bytes not in map(type, p):
        # (bytes have no loaded form)
        loaded = halvek.load(t)
        assert type(loaded) is tuple and loaded == p
        assert all(type(a) is tuple for a, b in zip(loaded, p) if type(b) is tuple)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_reads_match_the_plain_tuple_before_and_after_a_commit(tmp_path):
    ids = json.loads(fresh("""
        import json
        halvek.open("px")
        # held while the process lives, as nothing stored refers to them
        ids, kept = [], []
        for p in CONTENTS:
            t = halvek.tuple(p)
            same_reads(t, p)
            same_reads(halvek.tuple(list(p)), p)
            same_reads(halvek.tuple(x for x in p), p)
            # a plain tuple stored as a member becomes a Tuple; a Tuple is stored as itself
            h = s.Holder(plain=p, made=t)
            assert type(h.plain) is Tuple and h.plain is h.plain and h.made is t
            same_reads(h.plain, p)
            ids.append(halvek.uuid(h))
            kept.append(h)
        halvek.commit()
        print(json.dumps(ids))
        """, tmp_path))
    fresh(f"""
        halvek.open("px", "r")
        for p, id in zip(CONTENTS, {ids!r}):
            h = halvek.fetch(id)
            same_reads(h.plain, p)
            same_reads(h.made, p)
        """, tmp_path)


def test_refusals(tmp_path):
    fresh("""
        halvek.open("px")
        t = halvek.tuple((1, 2, 3))
        h = s.Holder(t=(1, 2))
        hid = halvek.uuid(h)
        IN_RANGE = "tuple index out of range"
        REFUSED = [
            (lambda: t[3], IndexError, IN_RANGE),
            (lambda: t[-4], IndexError, IN_RANGE),
            (lambda: t[0:1], TypeError, None),
            (lambda: t["x"], TypeError, None),
            (lambda: t < t, TypeError, None),
            (lambda: t <= (1, 2, 3), TypeError, None),
            (lambda: halvek.tuple(1, 2), TypeError, "tuple() expected at most 1 argument"),
            (lambda: halvek.tuple(5), TypeError, "'int' object is not iterable"),
            (lambda: t.count(), TypeError, "count() takes one argument."),
            (lambda: t.count(1, 2), TypeError, "count() takes one argument."),
            (lambda: t.index(), TypeError, "index() takes one argument."),
            (lambda: t.index(4), RuntimeError, "Item is not in a list "),
            (lambda: t.index("1"), RuntimeError, "Item is not in a list "),
            (lambda: hash(halvek.tuple(([1],))), TypeError, "unhashable type: 'List'"),
        ]
        for call, error, text in REFUSED:
            try:
                call()
            except error as e:
                assert type(e) is error and (text is None or str(e) == text), (type(e), str(e), text)
            else:
                raise AssertionError("no error: " + str(text))
        assert list(t) == [1, 2, 3] and list(h.t) == [1, 2]
        assert t != "abc" and not (t == 1) and t != None

        # a type called directly gives an empty shell
        shell = Tuple()
        gone = "Instance of type: hvk::object_model::Tuple<hvk::python::PyToolkit> is no longer accessible"
        for call in (len, lambda x: x[0], iter, repr, hash, lambda x: x.count(1), lambda x: x == t):
            raises(RuntimeError, gone, call, shell)
        raises(RuntimeError, "Instance of type: hvk::object_model::TupleIterator<hvk::python::PyToolkit> is no longer "
               "accessible", next, TupleIterator())

        # mutations refused by a read-only section and by a read-only prefix
        r = halvek.begin_read_only()
        raises(RuntimeError, "halvek read_only context forbids mutation", halvek.tuple, (1,))
        r.close()
        halvek.commit()
        halvek.close()
        halvek.open("px", "r")
        raises(RuntimeError, "Cannot modify read-only prefix: px", halvek.tuple, (1,))
        raises(RuntimeError, "Cannot modify read-only prefix: px", halvek.tuple)
        # a Tuple of a closed prefix
        kept = halvek.fetch(hid).t
        halvek.close()
        for call in (len, lambda x: x[0], lambda x: list(x), repr, hash, lambda x: x.count(1), lambda x: x == (1, 2)):
            raises(RuntimeError, "Object instance inaccessible", call, kept)
        """, tmp_path)


def test_builds_take_exactly_the_items_there_are(tmp_path):
    fresh("""
        halvek.open("px")
        items = [1, "two", 3.5]
        for length in (0, 1, 2, 4, 10 ** 6):
            t = halvek.tuple(Lying(items, length))
            assert len(t) == 3 and list(t) == items and t == tuple(items), length
        assert list(halvek.tuple(iter(items))) == items
        assert len(halvek.tuple()) == 0 and halvek.tuple() == () and repr(halvek.tuple()) == "()"
        assert repr(halvek.tuple((1,))) == "(1)"
        assert halvek.tuple((1, 2)) == halvek.tuple([1, 2]) and halvek.tuple((1, 2)) != halvek.tuple((2, 1))
        # Tuples built apart compare by their items' values, not their stored bytes
        for p in CONTENTS:
            assert halvek.tuple(p) == halvek.tuple(p) and not (halvek.tuple(p) != halvek.tuple(p)), p
        assert halvek.tuple(("a", BIG)) != halvek.tuple(("b", BIG)) and halvek.tuple(("a",)) != halvek.tuple(("a", 1))

        # an iterable that fails part way builds nothing, and what it yielded keeps no reference
        held = s.Holder()
        def failing():
            yield held
            yield "y" * 500
            raise ValueError("stop")
        for source in (failing(), Lying([held, "z" * 500, 1], 3, fail_after=2)):
            raises(ValueError, "stop", halvek.tuple, source)
        halvek.commit()
        halvek.delete(held)
        """, tmp_path)


def test_hash_agrees_with_the_plain_tuple(tmp_path):
    fresh("""
        halvek.open("px")
        tuples = [halvek.tuple(p) for p in CONTENTS]
        for t, p in zip(tuples, CONTENTS):
            assert hash(t) == hash(p) and hash(t) == hash(t)
            # found in plain sets and dicts, and finding its plain equal
            assert t in {p} and p in {t} and {p: 1}[t] == 1
            assert {t} <= set(CONTENTS) and not ({t} - {p}) and not ({t} ^ {p}) and {t} & {p}
        plain = set()
        plain.add(set(tuples).pop())
        assert plain <= set(CONTENTS)
        """, tmp_path)


def test_creators_take_the_mutation_scope(tmp_path):
    fresh("""
        OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() "
                      "to serialize halvek mutations")
        halvek.open("px")
        made = []

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            # a creation here would vanish with the owner's cancel
            raises(RuntimeError, OTHER_TASK, halvek.tuple, (1, 2))
            raises(RuntimeError, OTHER_TASK, halvek.tuple)
            done.set()

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))

        asyncio.run(main())
        # in the caller's own section: cancelled with it, kept by its close
        c = halvek.begin_atomic()
        h = s.Holder(t=halvek.tuple((1, 2)))
        c.close()
        assert h.t == (1, 2)
        """, tmp_path)


def test_iteration(tmp_path):
    fresh("""
        halvek.open("px")
        t = halvek.tuple((1, "a", 3))
        it = iter(t)
        assert type(it) is TupleIterator and iter(it) is it
        assert next(it) == 1
        halvek.commit()
        # the iterator holds the Tuple, and goes on after a commit
        del t
        assert list(it) == ["a", 3]
        raises(StopIteration, "", next, it)
        """, tmp_path)
