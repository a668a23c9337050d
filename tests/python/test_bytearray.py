"""halvek.bytearray from Python: a ByteArray driven beside a Python bytearray holding the same bytes
(every step compared, refused steps changing neither), the 37 methods it runs on a bytes copy
against bytes' own, its count and comparison, and its refusals: bad arguments, read-only sections
and prefixes, another task's atomic operation, a closed prefix, an object made by calling the
type. Each test runs in a fresh interpreter over its own root folder."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio
halvek._init({root!r}, {{"autocommit": False}})
halvek.open("px")
ByteArray = halvek.types.ByteArray
BYTE = "byte must be in range(0, 256)"

def content(b):
    return bytes(b[i] for i in range(len(b)))

def fails(error, text, call, *args, **kwargs):
    # raises, but an IndexError of the store carries its log text, which ends in the description
    if error is not IndexError:
        return raises(error, text, call, *args, **kwargs)
    try:
        call(*args, **kwargs)
    except IndexError as e:
        assert str(e).startswith("Exception ") and str(e).endswith(": " + text + "\\n: \\n"), (str(e), text)
    else:
        raise AssertionError("no error: " + text)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code) + "halvek.close()\n", tmp_path)


def test_a_bytearray_follows_a_python_bytearray_step_by_step(tmp_path):
    fresh("""
        # (step, the error it raises with its text (n: the length), or None); every step runs on
        # both, a refused one must change neither
        STEPS = [
            ("b[0] = 65", None),
            ("b[-1] = 255", None),
            ("b[1] = 0", None),
            ("b.append(0)", None),
            ("b.append(255)", None),
            ("b.insert(0, 66)", None),
            ("b.insert(2, 67)", None),
            ("b.insert(len(b) - 1, 68)", None),
            ("b.extend([1, 2])", None),
            ("b.extend(b'xyz')", None),
            ("b.extend(x for x in range(3))", None),
            ("b.extend(())", None),
            ("b[0] = 256", (ValueError, BYTE)),
            ("b[0] = -1", (ValueError, BYTE)),
            ("b[0] = 2 ** 70", (ValueError, BYTE)),
            ("b[0] = 'x'", (RuntimeError, "Expected an integer object, got str")),
            ("b[0] = 1.0", (RuntimeError, "Expected an integer object, got float")),
            ("b[100] = 1", (IndexError, "Index out of range: 100")),
            ("b[-len(b) - 1] = 1", (IndexError, "Index out of range: 18446744073709551615")),
            ("del b[0]", (TypeError, "ByteArray does not support item deletion")),
            ("b.append(256)", (ValueError, BYTE)),
            ("b.append(-1)", (ValueError, BYTE)),
            ("b.append(b'x')", (RuntimeError, "Expected an integer object, got bytes")),
            ("b.append(None)", (RuntimeError, "Expected an integer object, got NoneType")),
            ("b.insert(100, 1)", (IndexError, "Index out of range: 100")),
            ("b.insert(len(b), 1)", (IndexError, "Index out of range: {n}")),
            ("b.insert(-1, 1)", (IndexError, "Index out of range: 18446744073709551615")),
            ("b.insert(0, 256)", (ValueError, BYTE)),
            ("b.insert(0, 'x')", (RuntimeError, "Expected an integer object, got str")),
            ("b.insert('0', 1)", (TypeError, "insert() takes an integer as first argument")),
            ("b.extend(5)", (TypeError, "extend() argument must be iterable.")),
        ]
        b, model = halvek.bytearray(b"xy"), bytearray(b"xy")
        for step, error in STEPS:
            if error is None:
                exec(step, {"b": b})
                exec(step, {"b": model})
            else:
                fails(error[0], error[1].format(n=len(b)), exec, step, {"b": b})
            assert content(b) == bytes(model), (step, content(b), model)
            assert len(b) == len(model) and list(b) == list(model), step

        # extend keeps the items before the one refused, or before the iterable's own error
        def failing():
            yield 7
            raise KeyError("gone")
        PARTIAL = [
            ("[1, 2, 300, 4]", [1, 2], (ValueError, BYTE)),
            ("[5, 'x', 6]", [5], (RuntimeError, "Expected an integer object, got str")),
            ("[-1]", [], (ValueError, BYTE)),
            ("failing()", [7], (KeyError, "'gone'")),
        ]
        for source, kept, error in PARTIAL:
            before = list(b)
            raises(*error, b.extend, eval(source))
            assert list(b) == before + kept, source
        # an extend with the array itself takes it as it was
        before = list(b)
        b.extend(b)
        assert list(b) == before * 2
    """, tmp_path)


def test_reads_iteration_count_and_comparison(tmp_path):
    fresh("""
        b = halvek.bytearray(b"ab")
        assert type(b) is ByteArray and len(b) == 2 and bool(b) and not halvek.bytearray(b"")
        assert (b[0], b[1], b[-1], b[-2]) == (97, 98, 98, 97)
        fails(IndexError, "Index out of range: 2", b.__getitem__, 2)
        fails(IndexError, "Index out of range: 18446744073709551615", b.__getitem__, -3)
        assert list(b) == [97, 98] and 97 in b and 99 not in b and list(reversed(b)) == [98, 97]
        it = iter(b)
        assert (next(it), next(it)) == (97, 98)
        raises(StopIteration, "", next, it)
        raises(TypeError, "'slice' object cannot be interpreted as an integer", b.__getitem__, slice(0, 1))

        # (content, argument, count); the overlapping matches of a byte string count once
        COUNTS = [
            (b"aaa", b"aa", 1), (b"aaa", b"", 4), (b"", b"", 1), (b"abcab", b"ab", 2),
            (b"abcab", 98, 2), (b"abcab", 0, 0), (b"\\xff\\x00\\xff", 255, 2), (b"abab", b"abc", 0),
        ]
        for data, what, expected in COUNTS:
            assert halvek.bytearray(data).count(what) == expected == data.count(what), (data, what)
            if isinstance(what, bytes):
                assert halvek.bytearray(data).count(halvek.bytearray(what)) == expected, (data, what)
        assert b.count(True) == 0 and halvek.bytearray(b"\\x01").count(True) == 1
        for what in (256, -1, 2 ** 70):
            raises(ValueError, BYTE, b.count, what)
        for what in (bytearray(b"a"), "a", None, 1.0):
            raises(TypeError, "count() takes an integer, bytearray or bytes as argument", b.count, what)
        raises(TypeError, "count() takes exactly one argument", b.count)
        raises(TypeError, "count() takes exactly one argument", b.count, 1, 2)

        # equal to a ByteArray of the same bytes alone; no ordering, no hash
        same, other, longer = halvek.bytearray(b"ab"), halvek.bytearray(b"ac"), halvek.bytearray(b"abc")
        assert b == same and not b != same and b != other and b != longer and b == b
        assert b != b"ab" and not b == b"ab" and b != bytearray(b"ab") and b != [97, 98]
        assert halvek.bytearray(b"") == halvek.bytearray(b"")
        for op in ("<", "<=", ">", ">="):
            raises(TypeError, "'%s' not supported between instances of 'ByteArray' and 'ByteArray'" % op,
                   eval, "b %s same" % op, {"b": b, "same": same})
        raises(TypeError, "unhashable type: 'ByteArray'", hash, b)
    """, tmp_path)


def test_argument_counts_and_creation(tmp_path):
    fresh("""
        b = halvek.bytearray(b"ab")
        COUNTS = [
            (b.append, (), "append() takes exactly one argument"),
            (b.append, (1, 2), "append() takes exactly one argument"),
            (b.extend, (), "extend() takes one argument."),
            (b.extend, ([1], [2]), "extend() takes one argument."),
            (b.insert, (0,), "insert() takes exactly two argument"),
            (b.insert, (0, 1, 2), "insert() takes exactly two argument"),
            (halvek.bytearray, (), "make_bytearray() takes exacly 1 arguments"),
            (halvek.bytearray, (b"a", b"b"), "make_bytearray() takes exacly 1 arguments"),
            (halvek.bytearray, (bytearray(b"x"),), "bytearray() argument needs to be bytearray"),
            (halvek.bytearray, (halvek.bytearray(b"x"),), "bytearray() argument needs to be bytearray"),
            (halvek.bytearray, ("x",), "bytearray() argument needs to be bytearray"),
        ]
        for call, args, text in COUNTS:
            raises(TypeError, text, call, *args)
        assert list(b) == [97, 98]
        big = bytes(range(256)) * 40
        assert content(halvek.bytearray(big)) == big
        class Sub(bytes):
            pass
        assert content(halvek.bytearray(Sub(b"sub"))) == b"sub"

        # the methods: its own three, the bytes methods in their order, count last
        names = [name for name in vars(ByteArray) if not name.startswith("__")]
        assert names == ["append", "extend", "insert", "capitalize", "removeprefix", "removesuffix", "decode",
                         "endswith", "find", "index", "join", "partition", "replace", "rfind", "rindex",
                         "rpartition", "startswith", "translate", "center", "ljust", "lstrip", "rjust", "rstrip",
                         "split", "strip", "expandtabs", "isalnum", "isalpha", "isascii", "isdigit", "islower",
                         "isspace", "istitle", "isupper", "lower", "splitlines", "swapcase", "title", "upper",
                         "zfill", "count"], names
        assert ByteArray.rfind.__doc__ == ByteArray.rindex.__doc__ == (
            "Return the highest index in the ByteArray where substring sub is found, such that sub is contained "
            "within s[start:end]." + " " * 35 + "Optional arguments start and end are interpreted as in slice "
            "notation. Return -1 on failure.")
        assert ByteArray.decode.__doc__.split(" " * 35)[-1] == "Returns a string."
        assert ByteArray.upper.__doc__ == "Return a copy of the string converted to uppercase."
    """, tmp_path)


def test_the_bytes_methods_give_what_bytes_gives(tmp_path):
    fresh("""
        # (method, args, kwargs) run on each content; a bytes result comes as a new ByteArray
        CALLS = [
            ("capitalize", (), {}),
            ("removeprefix", (b"He",), {}),
            ("removesuffix", (b"x\\n",), {}),
            ("decode", (), {}),
            ("decode", ("ascii",), {"errors": "replace"}),
            ("endswith", (b"x\\n",), {}),
            ("endswith", ((b"a", b"\\n"), 0, 5), {}),
            ("find", (b"o",), {}),
            ("find", (b"o", 5), {}),
            ("index", (b"l",), {}),
            ("join", ([b"1", b"2", b"3"],), {}),
            ("partition", (b"o",), {}),
            ("replace", (b"l", b"LL"), {}),
            ("replace", (b"l", b"", 1), {}),
            ("rfind", (b"o",), {}),
            ("rindex", (b"l",), {}),
            ("rpartition", (b" ",), {}),
            ("startswith", (b"He",), {}),
            ("translate", (bytes(range(256))[::-1],), {}),
            ("translate", (None, b"lo"), {}),
            ("center", (20, b"*"), {}),
            ("ljust", (18,), {}),
            ("lstrip", (), {}),
            ("rjust", (18, b"."), {}),
            ("rstrip", (b"\\nx",), {}),
            ("split", (), {}),
            ("split", (b"o",), {"maxsplit": 1}),
            ("strip", (), {}),
            ("expandtabs", (4,), {}),
            ("isalnum", (), {}),
            ("isalpha", (), {}),
            ("isascii", (), {}),
            ("isdigit", (), {}),
            ("islower", (), {}),
            ("isspace", (), {}),
            ("istitle", (), {}),
            ("isupper", (), {}),
            ("lower", (), {}),
            ("splitlines", (), {"keepends": True}),
            ("swapcase", (), {}),
            ("title", (), {}),
            ("upper", (), {}),
            ("zfill", (20,), {}),
            # bytes' own refusals come through as they are
            ("find", (1.5,), {}),
            ("center", (), {}),
            ("decode", ("no-such-codec",), {}),
        ]
        CONTENTS = [b"Hello World\\tx\\n", b"", b"  ab  ", b"123", b"\\xff\\x00Aa"]
        called = set()
        for data in CONTENTS:
            b = halvek.bytearray(data)
            for name, args, kwargs in CALLS:
                called.add(name)
                where = (data, name, args, kwargs)
                try:
                    expected = getattr(data, name)(*args, **kwargs)
                except Exception as e:
                    raises(type(e), str(e), getattr(b, name), *args, **kwargs)
                    continue
                got = getattr(b, name)(*args, **kwargs)
                if type(expected) is bytes:
                    assert type(got) is ByteArray and got is not b and content(got) == expected, where
                else:
                    assert type(got) is type(expected) and got == expected, where
                assert content(b) == data, where
        assert len(called) == 37, sorted(called)

        # a new one each call, living on after its source's prefix is closed: in the current prefix
        b = halvek.bytearray(b"ab")
        halvek.open("py")
        up = b.upper()
        assert type(up) is ByteArray and up is not b.upper() and content(up) == b"AB" and content(b) == b"ab"
        halvek.close("px")
        assert content(up) == b"AB"
        raises(RuntimeError, "Object instance inaccessible", b.upper)
    """, tmp_path)


def test_refusals_leave_the_array_as_it_was(tmp_path):
    fresh("""
        b, same = halvek.bytearray(b"ab"), halvek.bytearray(b"ab")
        FORBIDS = "halvek read_only context forbids mutation"
        MUTATIONS = [
            ("b[0] = 1", lambda: b.__setitem__(0, 1)),
            ("append", lambda: b.append(1)),
            ("extend", lambda: b.extend([1])),
            ("insert", lambda: b.insert(0, 1)),
            ("upper", b.upper),
            ("join", lambda: b.join([b"x"])),
            ("bytearray", lambda: halvek.bytearray(b"x")),
        ]
        def refused(text):
            for name, call in MUTATIONS:
                raises(RuntimeError, text, call)
                assert content(b) == b"ab", name
            # reads go on
            assert (len(b), b[0], b.count(97), b.find(b"b"), b == same) == (2, 97, 1, 1, True)

        r = halvek.begin_read_only()
        refused(FORBIDS)
        r.close()

        # another task's atomic operation: its cancel would take the change away
        OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() to serialize "
                      "halvek mutations")
        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            async def owner():
                c = halvek.begin_async_atomic()
                b.append(99)
                opened.set()
                await done.wait()
                c.cancel()
            async def other():
                await opened.wait()
                try:
                    for name, call in MUTATIONS:
                        raises(RuntimeError, OTHER_TASK, call)
                finally:
                    done.set()
            await asyncio.gather(owner(), other())
        asyncio.run(main())
        assert content(b) == b"ab"

        # a cancelled atomic operation takes back the changes of its owner
        c = halvek.begin_atomic()
        b.append(1)
        b.insert(0, 2)
        b[1] = 3
        b.extend(b"xyz")
        c.cancel()
        assert content(b) == b"ab"

        # a read-only current prefix refuses the new arrays, wherever their source lives
        halvek.open("ro")
        halvek.commit()
        halvek.close("ro")
        halvek.open("ro", "r")
        for name, call in MUTATIONS[4:]:
            raises(RuntimeError, "Cannot modify read-only prefix: ro", call)
        b.append(99)
        assert content(b) == b"abc"

        # a closed prefix: every operation refused
        halvek.close("px")
        for call, args in ((len, (b,)), (b.__getitem__, (0,)), (b.__setitem__, (0, 1)), (b.append, (1,)),
                           (b.extend, ([1],)), (b.insert, (0, 1)), (b.count, (1,)), (b.__eq__, (same,)),
                           (b.find, (b"a",)), (b.upper, ())):
            raises(RuntimeError, "Object instance inaccessible", call, *args)

        # an object made by calling the type holds nothing
        shell = ByteArray()
        EMPTY = "Instance of type: hvk::object_model::ByteArray<hvk::python::PyToolkit> is no longer accessible"
        for call, args in ((len, (shell,)), (shell.__getitem__, (0,)), (shell.append, (1,)), (shell.upper, ()),
                           (shell.count, (1,)), (shell.__eq__, (b,))):
            raises(RuntimeError, EMPTY, call, *args)
    """, tmp_path)


def test_a_read_only_prefix_refuses_every_change(tmp_path):
    fresh("""
        import memo_shapes as m
        o = m.Item(b=halvek.bytearray(b"ab"))
        uid = halvek.uuid(o)
        halvek.commit()
        halvek.close()
        halvek.open("px", "r")
        b = halvek.fetch(uid).b
        assert type(b) is ByteArray and content(b) == b"ab"
        READ_ONLY = "Cannot modify read-only prefix: px"
        for call, args in ((b.__setitem__, (0, 1)), (b.append, (1,)), (b.extend, ([1],)), (b.insert, (0, 1)),
                           (b.upper, ()), (b.zfill, (5,)), (halvek.bytearray, (b"x",))):
            raises(RuntimeError, READ_ONLY, call, *args)
        assert content(b) == b"ab" and b.find(b"b") == 1 and b.count(b"a") == 1 and b == halvek.fetch(uid).b
    """, tmp_path)
