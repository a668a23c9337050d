"""serialize and deserialize from Python: the bytes of a query (its prefix, flags and slice), which
restore a query of the same signature and results in this process, in another one that never
built it and from bytes kept as a member; enum values and representations; and the refusals,
bytes cut anywhere included, which raise and crash nothing. Each test runs in fresh interpreters
over its own root folder."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import find_shapes as s
Color = halvek._make_enum("Color", ["RED", "GREEN"])
RED_REPR = Color.RED
root = {root!r}
halvek._init(root, {{"autocommit": False}})

def uuids(objects):
    return [halvek.uuid(o) for o in objects]

def le(value, width):
    return value.to_bytes(width, "little")
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_query_bytes_restore_the_query(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(i) for i in range(12)]
        for i, item in enumerate(items):
            halvek.tags(item).add(*["abc"[k] for k in range(3) if i % (k + 2) == 0])
        halvek.commit()
        q = halvek.find(s.Item, ["a", "b"], "c")
        b = halvek.serialize(q)
        assert type(b) is bytes and b[:2] == b"\\x0d\\x00"
        # the prefix's UUID, then the null and predicate-only flags, ..., the default slice
        assert b[2:10] == halvek.serialize(halvek.find(s.Item))[2:10] and b[10:12] == b"\\x00\\x00" and b[-1] == 0
        assert halvek.serialize(halvek.predicate(s.Item))[11] == 1
        assert halvek.serialize(q[2:5])[-21:] == b"\\x01" + le(2, 8) + le(5, 8) + le(1, 4)
        assert halvek.serialize(halvek.filter(lambda x: x.n > 3, q)) == b

        back = halvek.deserialize(b)
        assert type(back) is halvek.types.ObjectIterable and back.signature() == q.signature()
        assert uuids(back) == uuids(q) and len(uuids(q)) > 0
        assert uuids(halvek.deserialize(halvek.serialize(q[1:3]))) == uuids(q)[1:3]
        assert uuids(halvek.deserialize(b + b"ignored")) == uuids(q)
        holder = s.Holder(b, "bytes")
        halvek.commit()
        print(b.hex(), *uuids(q))
        halvek.close()
        """, tmp_path)
    out = fresh("""
        halvek.open("px", "r")
        holder = next(h for h in halvek.find(s.Holder) if h.name == "bytes")
        q = halvek.deserialize(holder.value)
        print(holder.value.hex(), *uuids(q))
        assert q.signature() == halvek.find(s.Item, ["a", "b"], "c").signature()
        halvek.close()
        """, tmp_path)
    first, second = out.split("\n", 1)[0].split(), out.split()
    assert first == second, (first, second)


def test_enum_values_and_representations(tmp_path):
    out = fresh("""
        raises(RuntimeError, "halvek: no default prefix exists", halvek.deserialize, b"")
        halvek.open("px")
        value, repr_bytes = halvek.serialize(Color.GREEN), halvek.serialize(RED_REPR)
        assert value[:2] == le(111, 2) and repr_bytes[:2] == le(114, 2)
        assert halvek.deserialize(value) is Color.GREEN and halvek.deserialize(repr_bytes) is Color.RED
        assert halvek.serialize(halvek.deserialize(value)) == value
        halvek.commit()
        print(value.hex(), repr_bytes.hex())
        halvek.close()
        """, tmp_path)
    value, repr_bytes = out.split()
    fresh(f"""
        value, repr_bytes = bytes.fromhex({value!r}), bytes.fromhex({repr_bytes!r})
        halvek.open("py")
        # px is not open: the value comes back as a representation, as does one of py, which
        # lacks the enum and may not make it in a read-only section
        section = halvek.begin_read_only()
        for restored, name in [(halvek.deserialize(value), "GREEN"), (halvek.deserialize(repr_bytes), "RED")]:
            assert type(restored) is type(RED_REPR) and repr(restored) == "<EnumValue ???." + name + ">"
        section.close()
        halvek.open("px", "r")
        assert halvek.deserialize(value) is Color.GREEN and halvek.deserialize(repr_bytes) is Color.RED
        halvek.close()
        """, tmp_path)


def test_refusals(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(i) for i in range(5)]
        halvek.commit()
        q = halvek.find(s.Item)
        for args, error, text in [
            ((1,), RuntimeError, "Unsupported or non-serializable type: 1"),
            ((object(),), RuntimeError, "Type unsupported by halvek: object"),
            ((), TypeError, "serialize requires exactly 1 argument"),
            ((q, q), TypeError, "serialize requires exactly 1 argument"),
        ]:
            raises(error, text, halvek.serialize, *args)
        for args, error, text in [
            ((b"",), RuntimeError, "Not enough bytes to read"),
            ((b"\\x0d",), RuntimeError, "Not enough bytes to read"),
            ((b"\\x05\\x00",), RuntimeError, "Unsupported serialized type id: 5"),
            (("x",), TypeError, "Invalid argument type (expected bytes)"),
            ((bytearray(b"\\x0d\\x00"),), TypeError, "Invalid argument type (expected bytes)"),
            ((), TypeError, "deserialize requires exactly 1 argument"),
            ((b"", b""), TypeError, "deserialize requires exactly 1 argument"),
        ]:
            raises(error, text, halvek.deserialize, *args)
        # bytes cut anywhere raise
        for whole in (halvek.serialize(q), halvek.serialize(q[1:4]), halvek.serialize(Color.RED),
                      halvek.serialize(RED_REPR)):
            for cut in range(len(whole)):
                try:
                    halvek.deserialize(whole[:cut])
                except RuntimeError:
                    pass
                else:
                    raise AssertionError((whole, cut))
        assert uuids(halvek.deserialize(halvek.serialize(q))) == uuids(q)
        halvek.close()
        """, tmp_path)


def test_a_snapshot_restores_a_query_in_its_own_state(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(i) for i in range(6)]
        halvek.tags(*items[:3]).add("a")
        red = halvek.serialize(Color.RED)
        halvek.commit()
        before = halvek.snapshot()
        halvek.tags(items[0]).remove("a")
        halvek.tags(*items[3:]).add("a")
        halvek.commit()
        b = halvek.serialize(halvek.find(s.Item, "a"))
        assert sorted(uuids(before.deserialize(b))) == sorted(uuids(items[:3]))
        assert sorted(uuids(halvek.deserialize(b))) == sorted(uuids(items[1:]))
        assert before.deserialize(red) == Color.RED
        raises(TypeError, "deserialize requires exactly 1 argument", before.deserialize)
        raises(TypeError, "deserialize requires exactly 1 argument", before.deserialize, b, b)
        raises(TypeError, "Invalid argument type (expected bytes)", before.deserialize, "x")
        before.close()
        halvek.close()
        """, tmp_path)
