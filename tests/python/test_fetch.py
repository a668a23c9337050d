"""Finding stored objects again: fetch and exists by id text and by singleton type, find_singleton
and _check_interned. Each test runs in fresh interpreters over its own root folder (one workspace
per process); the memo types come from fetch_shapes, so that every process finds the same classes.
Id texts are edited through their bytes: the prefix UUID (8 bytes, little-endian), the unique
address and the storage class (one byte for the classes used here)."""
import json
import textwrap

from fresh import run_fresh

PRELUDE = """
import base64, json, struct
import fetch_shapes as f
root = {root!r}
halvek._init(root, {{"autocommit": False}})

def id_bytes(text):
    return base64.b32decode(text + "=" * (-len(text) % 8))

def id_text(raw):
    return base64.b32encode(raw).decode().rstrip("=")

def with_class(text, storage_class):
    return id_text(id_bytes(text)[:-1] + bytes([storage_class]))

def with_prefix(text, uuid):
    return id_text(struct.pack("<Q", uuid) + id_bytes(text)[8:])

def fails(text, call, *args, **kwargs):
    raises(RuntimeError, text, call, *args, **kwargs)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_fetch_and_exists_by_id(tmp_path):
    out = fresh("""
        halvek.open("px")
        b, d = f.Base(1), f.Derived(2)
        gone = f.Base(3)
        ub, ud, ugone = halvek.uuid(b), halvek.uuid(d), halvek.uuid(gone)
        halvek.delete(gone)
        assert halvek.fetch(ub) is b and halvek.fetch(identifier=ub) is halvek.fetch(ub)

        # (arguments, what fetch gives: the object or its error text, what exists answers)
        cases = [
            ((ub,), b, True),
            ((ub, f.Base), b, True),
            ((f.Base, ub), b, True),
            ((ud, f.Base), d, False),
            ((ud, f.Derived), d, True),
            ((ub, f.Derived), "Object type mismatch", False),
            ((ub, f.Other), "Object type mismatch", False),
            ((ub, f.Never), "Object type mismatch", False),
            ((ub, halvek.types.List), "Object ID type mismatch", False),
            ((with_class(ub, 15),), "Invalid object ID", False),
            ((ugone,), "Invalid UUID or object has been deleted", False),
            (("garbage",), "Invalid UUID: garbage", False),
            ((5,), "Invalid argument type", "Invalid argument type"),
            ((with_prefix(ub, 12345),), "Prefix: 12345 not found", "Prefix: 12345 not found"),
        ]
        for args, fetched, exists in cases:
            if isinstance(fetched, str):
                fails(fetched, halvek.fetch, *args)
            else:
                assert halvek.fetch(*args) is fetched, args
            if isinstance(exists, str):
                fails(exists, halvek.exists, *args)
            else:
                assert halvek.exists(*args) is exists, args
        # asking with a type makes no class for it
        fails("Class not found: fetch_shapes.Never", halvek.get_schema, f.Never)
        for call in (halvek.fetch, halvek.exists):
            raises(TypeError, "Invalid argument type: type", call, ub, "Base")
            raises(TypeError, "Invalid argument type: type", call, ub, 5)
        # a cut id names nothing
        for cut in (ub[:-1], ub[:-3], ub[:12]):
            assert not halvek.exists(cut)
            try:
                halvek.fetch(cut)
            except RuntimeError as e:
                assert str(e).startswith("Invalid UUID"), str(e)
            else:
                raise AssertionError("fetched a cut id: " + cut)
        halvek.commit()
        halvek.open("py")
        print(json.dumps([ub, ud]))
        halvek.close()
        """, tmp_path)
    ub, ud = json.loads(out.splitlines()[-1])
    fresh("""
        ub, ud = {ids!r}
        halvek.open("py")
        # px is closed and known to the workspace: fetch opens it read-only
        b = halvek.fetch(ub)
        assert type(b) is f.Base and b.n == 1 and halvek.fetch(ud, f.Base).n == 2
        raises(AttributeError, "Cannot modify read-only prefix: px", setattr, b, "n", 5)
        # no class is made in a read-only prefix for the type asked for
        fails("Object type mismatch", halvek.fetch, ub, f.Never)
        assert not halvek.exists(ub, f.Never)
        halvek.close()
        """.format(ids=[ub, ud]), tmp_path)


def test_singletons(tmp_path):
    fresh("""
        import os
        halvek.open("px")
        s = f.Root()
        s.x = 1
        first, second = halvek.fetch(f.Root), halvek.fetch(f.Root)
        assert first is not second and first is not s and (first.x, second.x) == (1, 1)
        assert halvek.find_singleton(f.Root) is s and halvek.find_singleton(f.Root, prefix="px") is s
        assert halvek.exists(f.Root) and halvek.exists(f.Root, prefix="px")
        f.Base()

        # (arguments, keywords, fetch's error text, what exists answers)
        cases = [
            ((f.Root, f.Base), {}, "Type mismatch", False),
            ((f.Base,), {}, "Not a halvek singleton type", False),
            ((f.Frozen,), {}, "Memo type expected for: fetch_shapes.Frozen", False),
            ((f.Root,), {"prefix": "nope"}, "Prefix: nope not found", False),
            ((f.Never,), {}, "Class not found: fetch_shapes.Never", False),
        ]
        for args, kwargs, error, exists in cases:
            fails(error, halvek.fetch, *args, **kwargs)
            assert halvek.exists(*args, **kwargs) is exists, args
        raises(RuntimeError, "Type is not a singleton: fetch_shapes.Base", halvek.find_singleton, f.Base)
        raises(RuntimeError, "Invalid argument type", halvek.find_singleton, 5)
        raises(RuntimeError, "Invalid argument type", halvek.find_singleton)

        # a prefix without a file is not made
        listing = sorted(os.listdir(root))
        assert halvek.find_singleton(f.Root, prefix="pdx") is None
        assert sorted(os.listdir(root)) == listing

        # the current prefix decides without a prefix argument
        halvek.open("p2")
        assert halvek.find_singleton(f.Root) is None and not halvek.exists(f.Root)
        t = f.Root()
        t.x = 2
        assert halvek.fetch(f.Root).x == 2 and halvek.fetch(f.Root, prefix="px").x == 1
        halvek.delete(t)
        fails("Singleton instance does not exist", halvek.fetch, f.Root)
        assert halvek.find_singleton(f.Root) is None and not halvek.exists(f.Root)
        assert halvek.fetch(f.Root, prefix="px").x == 1
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("p3")
        # a closed prefix with a file is opened read-write
        r = halvek.find_singleton(f.Root, prefix="px")
        assert r.x == 1
        r.x = 3
        assert halvek.fetch(f.Root, prefix="px").x == 3
        assert halvek.find_singleton(f.Root, prefix="p2") is None
        halvek.close()
        """, tmp_path)


def test_check_interned(tmp_path):
    fresh("""
        halvek.open("p2")
        elsewhere = halvek.uuid(f.Interned(8))
        halvek.open("px")
        interned = f.Interned(7)
        ui, ufrozen, ubase = halvek.uuid(interned), halvek.uuid(f.Frozen(1)), halvek.uuid(f.Base())
        cases = [
            ((ui,), True),
            ((ui, None), True),
            ((ui, f.Interned), True),
            ((ui, f.Frozen), False),
            ((ui, f.Base), False),
            ((ufrozen,), False),
            ((ubase,), False),
            (("garbage",), False),
            ((ui[:-3],), False),
            ((with_class(ui, 15),), False),
            ((with_prefix(ui, 12345),), False),
            ((elsewhere,), True),
        ]
        for args, expected in cases:
            assert halvek._check_interned(*args) is expected, args
        for bad in (int, 5):
            fails("type must be a halvek memo type", halvek._check_interned, ui, bad)
        raises(TypeError, "Invalid argument type", halvek._check_interned)
        # only an open prefix counts
        halvek.close("p2")
        assert not halvek._check_interned(elsewhere)
        halvek.close()
        """, tmp_path)
