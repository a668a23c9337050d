"""Enums from Python: definitions made by _make_enum and their refusals, values as stored enum
values of a writable prefix or as representations where no stored enum can be had (before the
workspace, in read-only sections and prefixes, which store nothing), equality and hashing
across prefixes, values of a closed prefix, enum keys of Dict and Set across prefixes, and a
member value read back in another process. Each test runs in fresh interpreters over its own
root folder."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import find_shapes as s
Color = halvek._make_enum("Color", ["RED", "GREEN"])
# made before the workspace: representations
RED_REPR, DARK = Color.RED, halvek._make_enum("Shade", ["DARK"]).DARK
root = {root!r}
VALUE, REPR = getattr(halvek.types, "halvek.EnumValue"), getattr(halvek.types, "halvek.EnumValueRepr")
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_definitions_and_their_refusals(tmp_path):
    fresh("""
        assert halvek._make_enum("Color", ["RED", "GREEN"]) is Color
        assert halvek._make_enum("Color", values=["RED", "GREEN"], type_id=None, prefix=None) is Color
        Scoped = halvek._make_enum("Scoped", ["A"], prefix="pa")
        assert halvek._make_enum("Scoped", ["A"], prefix="pa") is Scoped
        assert halvek._make_enum("Scoped", ["A"]) is Scoped
        class Kind:
            pass
        assert halvek._make_enum(Kind, ["X"]) is halvek._make_enum("Kind", ["X"])
        for args, kwargs, error, text in [
            (("Color", ["RED", "BLUE"]), {}, RuntimeError, "Enum type already defined with different values: Color in module "),
            (("Color", ["RED", "GREEN"]), {"prefix": "p"}, RuntimeError,
             "Enum type already defined with a different prefix: Color"),
            (("Scoped", ["A"]), {"prefix": "pb"}, RuntimeError, "Enum type already defined with a different prefix: Scoped"),
            (("Color", ("RED", "GREEN")), {}, TypeError, "Invalid enum values"),
            (("Color",), {}, TypeError, "Invalid enum values"),
            (("Color", ["RED", 1]), {}, TypeError, "Only string type is allowed for enum values"),
            ((1, ["RED"]), {}, TypeError, "Invalid first argument type"),
            (("Color", ["RED"], 5), {}, TypeError, "Invalid argument type"),
            ((), {}, TypeError, "Invalid argument type"),
            (("Color", ["RED"]), {"nope": 1}, TypeError, "Invalid argument type"),
        ]:
            raises(error, text, halvek._make_enum, *args, **kwargs)
        assert halvek._make_enum("Color", ["RED", "GREEN"]) is Color and len(Color) == 2

        # before the workspace: representations, no prefix touched
        assert type(RED_REPR) is REPR
        assert repr(RED_REPR) == "<EnumValue ???.RED>" and str(RED_REPR) == "RED"
        assert RED_REPR == Color.RED and hash(RED_REPR) == hash(Color.RED) and RED_REPR != Color.GREEN
        assert RED_REPR != DARK
        raises(AttributeError, "'halvek.Enum' object has no attribute 'nope'", getattr, Color, "nope")

        assert halvek.is_enum(Color) and not halvek.is_enum(RED_REPR) and not halvek.is_enum(type(Color))
        assert halvek.is_enum_value(RED_REPR) and not halvek.is_enum_value(Color) and not halvek.is_enum_value("RED")
        for f, name in [(halvek.is_enum, "isEnum"), (halvek.is_enum_value, "isEnumValue")]:
            raises(TypeError, name + " requires exactly 1 argument", f)
            raises(TypeError, name + " requires exactly 1 argument", f, Color, Color)
        """, tmp_path)


def test_values_of_writable_prefixes(tmp_path):
    fresh("""
        halvek._init(root, {"autocommit": False})
        halvek.open("pa")
        red = Color.RED
        assert type(red) is VALUE and halvek.is_enum_value(red)
        assert repr(red) == "<EnumValue Color.RED>" and str(red) == "RED"
        assert Color[0] is red and Color["RED"] is red and Color[-1] is Color.GREEN and Color[1] is Color.GREEN
        assert Color.values() == (red, Color.GREEN) and Color.values()[0] is red
        for key, error, text in [(2, IndexError, "Index out of range"), (-3, IndexError, "Index out of range"),
                                 (1 << 70, IndexError, "Index out of range"),
                                 (1.5, TypeError, "Key must be a string or an integer"),
                                 ("BLUE", RuntimeError, "Enum value not found: BLUE")]:
            raises(error, text, Color.__getitem__, key)
        assert RED_REPR == red and not (RED_REPR != red) and red == RED_REPR and hash(RED_REPR) == hash(red)
        assert red != Color.GREEN and red != "RED" and red != DARK
        # the REDs of two prefixes are equal and hash alike
        halvek.open("pb")
        red_b = Color.RED
        assert red_b is not red and red_b == red and hash(red_b) == hash(red) and red_b != Color.GREEN
        # once a value's prefix is closed it cannot name its enum, nor be compared across prefixes
        halvek.close("pb")
        assert repr(red_b) == "<EnumValue ???.RED>" and str(red_b) == "RED" and hash(red_b) == hash(red)
        raises(RuntimeError, "Object no longer available", red_b.__eq__, RED_REPR)
        raises(RuntimeError, "Object no longer available", red_b.__eq__, red)
        assert Color.RED is red
        halvek.close()
        """, tmp_path)


def test_reads_in_read_only_sections_and_prefixes_store_nothing(tmp_path):
    fresh("""
        halvek._init(root, {"autocommit": False})
        halvek.open("ro")
        s.Item(1)
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        import os
        halvek._init(root, {"autocommit": False})
        def file_state():
            return sorted((f, os.path.getsize(os.path.join(root, f))) for f in os.listdir(root))
        before = file_state()
        halvek.open("ro", "r")
        for red in (Color.RED, Color["RED"], Color[0], Color.values()[0]):
            assert type(red) is REPR and repr(red) == "<EnumValue ???.RED>"
        assert Color.values() == (Color.RED, Color.GREEN) and Color.RED == RED_REPR
        raises(KeyError, "'Key not found'", Color.__getitem__, "BLUE")
        raises(IndexError, "Index out of range", Color.__getitem__, 2)
        raises(AttributeError, "'halvek.Enum' object has no attribute 'BLUE'", getattr, Color, "BLUE")
        halvek.close()
        assert file_state() == before
        """, tmp_path)
    fresh("""
        halvek._init(root, {"autocommit": False})
        halvek.open("ro")
        state = halvek.get_state_num("ro")
        section = halvek.begin_read_only()
        assert type(Color.RED) is REPR and type(Color[1]) is REPR
        assert type(Color.values()[0]) is REPR
        section.close()
        halvek.commit()
        assert halvek.get_state_num("ro") == state
        # outside the section the enum is made, and then read inside one
        red = Color.RED
        assert type(red) is VALUE
        halvek.commit()
        assert halvek.get_state_num("ro") == state + 1
        section = halvek.begin_read_only()
        assert Color.RED is red and Color[0] is red
        section.close()
        halvek.close()
        """, tmp_path)


def test_keys_across_prefixes(tmp_path):
    fresh("""
        halvek._init(root, {"autocommit": False})
        halvek.open("pa")
        red_a = Color.RED
        d = halvek.dict({red_a: 1, (red_a, 2): 2, "x": 3})
        st = halvek.set([red_a, 5])
        halvek.open("pb")
        red_b = Color.RED
        assert red_b is not red_a
        assert d[red_b] == 1 and d[(red_b, 2)] == 2 and red_b in d and (red_b, 2) in d and (red_b, 3) not in d
        assert red_b in st and RED_REPR in st and Color.GREEN not in st
        # a representation of an enum that the set's prefix lacks is not held, and makes nothing there
        assert DARK not in st and DARK not in d
        halvek.open("pa")
        section = halvek.begin_read_only()
        assert type(halvek._make_enum("Shade", ["DARK"]).DARK) is REPR
        section.close()
        halvek.close()
        """, tmp_path)


def test_a_member_value_reads_back_in_another_process(tmp_path):
    fresh("""
        halvek._init(root, {"autocommit": False})
        halvek.open("pa")
        holders = [s.Holder(Color.GREEN, "color"), s.Holder((Color.RED, 1), "tuple")]
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek._init(root, {"autocommit": False})
        halvek.open("pa", "r")
        values = {h.name: h.value for h in halvek.find(s.Holder)}
        assert values["color"] is Color.GREEN and repr(values["color"]) == "<EnumValue Color.GREEN>"
        assert values["tuple"][0] is Color.RED and values["tuple"][0] == RED_REPR
        assert halvek.load(values["color"]) == "GREEN"
        halvek.close()
        """, tmp_path)
