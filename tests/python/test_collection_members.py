"""Plain lists and tuples stored as members of memo objects become persistent Lists and Tuples in
the object's prefix, items and nested collections alike; bytes stay bytes and a ByteArray is
referenced. Read back through the member, after commits, and in another process, which finds
them through the root singleton. The memo types and the typed comparison come from
collection_shapes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import random
import collection_shapes as cs
List, Tuple, ByteArray = halvek.types.List, halvek.types.Tuple, halvek.types.ByteArray
halvek._init({root!r}, {{"autocommit": False}})
MIXED = [1, "a", None, 2.5, [3], (4, 5), b"xy", cs.Bytes(b"z")]
BIG = [i if i % 3 else "s%d" % i for i in range(10 ** 4)]
BLOB = random.Random(7).randbytes(10 ** 5)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_a_plain_list_becomes_collections_of_the_objects_prefix_that_another_process_reads(tmp_path):
    fresh("""
        halvek.open("px")
        o = cs.Holder()
        cs.Root().o = o
        # another prefix is the current one now: new collections would go there
        halvek.open("py")
        o.x = [1, "a", None, 2.5, [3], (4, 5), b"xy", halvek.bytearray(b"z")]
        x = o.x
        assert [type(item) for item in x] == [int, str, type(None), float, List, Tuple, bytes, ByteArray]
        assert type(x) is List and cs.same(x, MIXED)
        assert o.x is o.x and o.x[4] is x[4] and o.x[5] is x[5]
        o.big = BIG
        o.blob = halvek.bytearray(BLOB)
        # every collection is in o's prefix: none is read from the one closed
        halvek.close("py")
        assert cs.same(o.x, MIXED) and cs.same(o.big, BIG) and cs.same(o.blob, cs.Bytes(BLOB))
        # a value with an item that cannot be stored, nested or not, leaves the member as it was
        for bad in ([1, 2 ** 64], [[2], (3, 2 ** 64)], (1, [2 ** 64])):
            raises(AttributeError, "Integer out of range for Int64", setattr, o, "x", bad)
            assert cs.same(o.x, MIXED)
        halvek.commit()
        halvek.clear_cache()
        assert cs.same(cs.Root().o.x, MIXED)
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        o = cs.Root().o
        assert cs.same(o.x, MIXED), cs.plain(o.x)
        assert cs.same(o.big, BIG)
        assert len(o.blob) == 10 ** 5 and cs.same(o.blob, cs.Bytes(BLOB))
        halvek.close()
        """, tmp_path)


def test_load_gives_plain_lists_and_tuples(tmp_path):
    fresh("""
        halvek.open("px")
        o = cs.Holder()
        o.y = [1, [2, (3, [4])], (), ("s", [])]
        expected = {"y": [1, [2, (3, [4])], (), ("s", [])]}
        for _ in ("written", "committed"):
            loaded = halvek.load(o)
            assert cs.typed(loaded["y"]) == cs.typed(expected["y"]) and loaded == expected, loaded
            halvek.commit()
            halvek.clear_cache()
        halvek.close()
        """, tmp_path)


def test_a_stored_list_is_referenced_and_an_added_one_replaces_it(tmp_path):
    fresh("""
        halvek.open("px")
        o = cs.Holder()
        o.items = [0]
        first = o.items
        # the List itself is referenced by a second member, not copied
        o.again = first
        assert o.again is first
        o.items += [1]
        assert o.items is not first and cs.same(o.items, [0, 1]) and cs.same(first, [0])
        assert o.again is first
        cs.Root().o = o
        halvek.commit()
        halvek.close()
        halvek.open("px")
        o = cs.Root().o
        assert cs.same(o.items, [0, 1]) and cs.same(o.again, [0])
        halvek.close()
        """, tmp_path)
