"""Importing the module: its types sub-module, its exception types, and nothing else touched.
Each test imports it in a fresh interpreter."""
import subprocess
import sys
import textwrap

# name -> doc string of every static type the types sub-module holds; the six embedded views
# (numbers 13 to 18 in start-up's order) are the collector's.
TYPES = {
    "halvek.ObjectId": "Type representing generic object ID in halvek.",
    "List": "halvek indexed collection object",
    "halvek.ListIterator": "halvek list iterator",
    "Index": "halvek indexing object",
    "Set": "halvek set collection object",
    "halvek.SetObjectIterator": "halvek typed query object iterator",
    "WeakSet": "halvek weak-set collection object",
    "halvek.WeakSetObjectIterator": "halvek weak-set object iterator",
    "Tuple": "halvek tuple",
    "halvek.TupleIterator": "halvek tuple iterator",
    "Dict": "halvek dict collection object",
    "halvek.DictIterator": "halvek dict iterator",
    "halvek.Tags": "halvek tag manager object",
    "halvek.EmbeddedObject": "halvek embedded immutable object view",
    "halvek.EmbeddedTuple": "halvek embedded immutable tuple view",
    "halvek.EmbeddedSet": "halvek embedded immutable set view",
    "halvek.EmbeddedSetIterator": "halvek embedded immutable set iterator",
    "halvek.EmbeddedDict": "halvek embedded immutable dict view",
    "halvek.EmbeddedDictIterator": "halvek embedded immutable dict iterator",
    "Snapshot": "halvek state snapshot object",
    "ObjectIterable": "halvek object iterable",
    "ObjectIterator": "halvek object iterator",
    "JoinIterable": "halvek join iterable",
    "JoinIterator": "halvek join iterator",
    "ByteArray": "halvek bytearray",
    "halvek.Enum": "Enum object",
    "halvek.EnumValue": "Enum value object",
    "halvek.EnumValueRepr": "Enum value object",
    "halvek.ClassFields": "ClassFields object",
    "halvek.FieldDef": "FieldDef object",
    "halvek.Class": "halvek memo class object",
    "TagSet": None,
    "halvek.AtomicContext": "halvek atomic operation context",
    "halvek.Tag": None,
    "halvek.CompositeTag": None,
    "halvek.LockedContext": "halvek locked operation context",
    "halvek.ReadOnlyContext": "halvek read-only context",
    "WeakProxy": None,
}
# the types whose construction takes arguments, and those that cannot be called
ARGS = {"halvek.ObjectId": (1, 2, 3)}
NOT_CALLABLE = {"halvek.EmbeddedObject", "halvek.EmbeddedTuple", "halvek.EmbeddedSet", "halvek.EmbeddedDict",
                "halvek.EmbeddedSetIterator", "halvek.EmbeddedDictIterator", "TagSet"}
COLLECTED = {"halvek.EmbeddedObject", "halvek.EmbeddedTuple", "halvek.EmbeddedSet", "halvek.EmbeddedSetIterator",
             "halvek.EmbeddedDict", "halvek.EmbeddedDictIterator"}


def run_fresh(code):
    """Runs code in a new interpreter; its standard output."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_types_are_added_under_their_names():
    run_fresh(f"""
        import halvek
        types = {TYPES!r}
        args = {ARGS!r}
        collected = {COLLECTED!r}
        not_callable = {NOT_CALLABLE!r}
        names = [n for n in vars(halvek.types) if not n.startswith("__")]
        assert sorted(names) == sorted(types), names
        assert isinstance(getattr(halvek.types, "halvek.ObjectId"), type)
        assert not hasattr(halvek.types, "ObjectId")
        plain = [n for n in types if "." not in n]
        assert len(plain) == 14 and all(isinstance(getattr(halvek.types, n), type) for n in plain)
        for name, doc in types.items():
            t = getattr(halvek.types, name)
            assert t.__name__ == name.split(".")[-1] and t.__doc__ == doc, (name, t.__doc__)
            assert bool(t.__flags__ & (1 << 14)) == (name in collected), name
            if name in not_callable:
                try:
                    t()
                except TypeError:
                    pass
                else:
                    raise AssertionError(name + " can be called")
            else:
                assert type(t(*args.get(name, ()))) is t, name
            try:
                type("Derived", (t,), {{}})
            except TypeError:
                pass
            else:
                raise AssertionError(name + " can be subclassed")
        """)


def test_exception_types():
    run_fresh("""
        import builtins, halvek
        for name in ("BadPrefixError", "ClassNotFoundError", "ReferenceError"):
            error = getattr(halvek, name)
            assert error.__name__ == name and error.__module__ == "halvek", name
            assert error.__bases__ == (Exception,), error.__bases__
        assert halvek.ReferenceError is not builtins.ReferenceError
        """)


def test_import_touches_nothing(tmp_path):
    run_fresh(f"""
        import os, threading
        os.chdir({str(tmp_path)!r})
        def state():
            return sorted(os.listdir(".")), threading.active_count(), len(os.listdir("/proc/self/task"))
        before = state()
        import halvek
        assert state() == before, (before, state())
        """)


def test_objects_held_at_exit_leave_a_clean_exit():
    run_fresh(f"""
        import halvek
        held = [getattr(halvek.types, name)(*{ARGS!r}.get(name, ())) for name in {list(TYPES)!r}
                if name not in {NOT_CALLABLE!r}]
        """)
