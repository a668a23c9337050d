"""Stored classes from Python: a memo type's __fields__ and the FieldDef objects it gives, FieldDefs
as tags and query terms, and the attribute pairs of get_attributes. Each test runs in fresh
interpreters over its own root folder (one workspace per process); the memo types come from
class_shapes, so that every process finds the same classes.
halvek.Class objects come only from a fetch of a class id, and no function hands out class ids
yet: their methods are tested over real memo types in the C++ tests, and here only the empty
object that the type called directly gives."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import class_shapes as c
halvek._init({root!r}, {{"autocommit": False}})
FieldDef = getattr(halvek.types, "halvek.FieldDef")

def missing(fields, name):
    raises(AttributeError, "'halvek.ClassFields' object has no attribute '" + name + "'", getattr, fields, name)

def uuids(objects):
    return sorted(halvek.uuid(o) for o in objects)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_fields_give_a_new_field_def_per_member_lookup(tmp_path):
    fresh("""
        halvek.open("px")
        p = c.Point(1, 2)
        fields = c.Point.__fields__
        first, second = fields.x, fields.x
        assert type(first) is FieldDef and type(second) is FieldDef and first is not second
        assert type(fields.y) is FieldDef
        missing(fields, "z")
        # Python's own attributes of the object stay reachable
        assert fields.__class__ is type(fields)
        # the types called directly: an empty ClassFields has no member, an empty FieldDef is no tag
        empty = getattr(halvek.types, "halvek.ClassFields")()
        missing(empty, "x")
        raises(RuntimeError, "Expected a FieldDef object", halvek.tags(p).add, [FieldDef(), "v"])
        halvek.commit()
        """, tmp_path)


def test_no_field_where_the_class_cannot_be_made(tmp_path):
    # a read-only section, then a prefix open read-only: Unstored's class is missing and may not
    # be made, so no name is a member; a stored class still gives its fields there
    fresh("""
        halvek.open("px")
        c.Point(1, 2)
        halvek.commit()
        section = halvek.begin_read_only()
        missing(c.Unstored.__fields__, "x")
        assert type(c.Point.__fields__.x) is FieldDef
        section.close()
        raises(RuntimeError, "Class not found: class_shapes.Unstored", halvek.get_attributes, c.Unstored)
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        missing(c.Unstored.__fields__, "x")
        assert type(c.Point.__fields__.y) is FieldDef
        raises(RuntimeError, "Class not found: class_shapes.Unstored", halvek.get_attributes, c.Unstored)
        """, tmp_path)


def test_a_field_value_pair_tags_and_finds_objects(tmp_path):
    stored = fresh("""
        halvek.open("px")
        a, b, d = c.Point(1), c.Point(2), c.Point(3)
        # each lookup is a new FieldDef object; the tag is the field's
        halvek.tags(a).add([c.Point.__fields__.x, "red"])
        halvek.tags(b).add([c.Point.__fields__.x, "blue"], [c.Point.__fields__.y, "red"])
        halvek.tags(d).add([c.Point.__fields__.x, "red"])
        halvek.tags(d).remove([c.Point.__fields__.x, "red"])
        x, y = c.Point.__fields__.x, c.Point.__fields__.y
        # (query terms, what they find)
        cases = [
            ([x, "red"], [a]),
            ((x, "red"), [a]),
            ([x, "blue"], [b]),
            ([y, "red"], [b]),
            ([y, "blue"], []),
            ("red", []),
        ]
        for term, expected in cases:
            assert uuids(halvek.find(c.Point, term)) == uuids(expected), term
        print(" ".join(uuids([a]) + uuids([b])))
        halvek.commit()
        """, tmp_path).split()
    # a process that reopens the prefix read-only finds them by the field's tag too
    found = fresh("""
        halvek.open("px", "r")
        x = c.Point.__fields__.x
        print(" ".join(uuids(halvek.find(c.Point, [x, "red"])) + uuids(halvek.find(c.Point, [x, "blue"]))))
        """, tmp_path).split()
    assert found == stored


def test_get_attributes_lists_the_members_of_the_class_where_it_is_stored(tmp_path):
    fresh("""
        halvek.open("px")
        c.Point(1, 2)
        c.Scoped()
        halvek.open("py")
        # (memo type, its pairs or the error text); Point is found in px, past the current prefix
        cases = [
            (c.Point, [("x", 1), ("y", 1)]),
            (c.Scoped, [("s", 1)]),
            (c.Unstored, "Class not found: class_shapes.Unstored"),
        ]
        for memo_type, expected in cases:
            if isinstance(expected, str):
                raises(RuntimeError, expected, halvek.get_attributes, memo_type)
            else:
                got = halvek.get_attributes(memo_type)
                assert type(got) is list and sorted(got) == expected, got
        """, tmp_path)


def test_an_empty_class_object_refuses_every_method(tmp_path):
    fresh("""
        halvek.open("px")
        empty = getattr(halvek.types, "halvek.Class")()
        for name in ("is_known_type", "type", "type_exists", "get_attributes", "type_info", "get_type_flags",
                     "reset_protect_fields"):
            raises(RuntimeError, "Instance of type: hvk::object_model::Class is no longer accessible",
                   getattr(empty, name))
        # nor is it a class to find by
        raises(RuntimeError, "Expected a Class object", halvek.find, empty)
        """, tmp_path)
