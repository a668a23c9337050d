"""Immutable memo objects embedded in the record of another: the pending objects a parent
embeds become views onto its record, what the views read and refuse, the tuple, list, set and
dict members holding them, and the stored views read back by a second process. Each test runs in
fresh interpreters over its own root folder; the memo types come from embedded_shapes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import gc
import embedded_shapes as e
halvek._init({root!r}, {{"autocommit": False}})
VIEW = "<Part embedded instance type=Part>"
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_a_pending_member_becomes_a_view_of_the_parent_record(tmp_path):
    fresh("""
        halvek.open("px")
        part = e.Part(x=5, s="h\\u00e9", t=True, f=False, none=None)
        whole = e.Whole(part=part, n=1)
        halvek.uuid(whole)
        # the same Python object, now a view of the shadow type
        assert type(part).__name__ == "__halvek_embedded_view__" and type(part).__bases__ == (e.Part,)
        assert isinstance(part, e.Part) and repr(part) == VIEW and str(part) == VIEW
        assert (part.x, part.s, part.t, part.f, part.none) == (5, "h\\u00e9", True, False, None)
        assert part.t is True and part.f is False and part.double() == 10
        assert part.__dict__ == {"x": 5, "s": "h\\u00e9", "t": True, "f": False, "none": None}
        assert {"x", "s", "t", "f", "none", "double"} <= set(dir(part))
        raises(AttributeError, "Cannot modify an embedded immutable memo object", setattr, part, "x", 6)
        raises(AttributeError, "Cannot modify an embedded immutable memo object", setattr, part, "new", 1)
        raises(AttributeError, "Cannot modify an embedded immutable memo object", delattr, part, "x")
        assert not hasattr(part, "missing") and part.x == 5

        # every read of the member is a view equal to it, of the one shadow type
        again = whole.part
        assert again is not part and again == part and not again != part and hash(again) == hash(part)
        assert type(again) is type(part) and again.x == 5
        try:
            part < again
        except TypeError:
            pass
        else:
            raise AssertionError("embedded objects are not ordered")
        other = e.Whole(part=e.Part(x=5)).part
        assert other != part and part != e.Part(x=5) and part != 5

        # its id names the embedded object: fetch gives a view of it, one cached object
        fetched = halvek.fetch(halvek.uuid(part))
        assert fetched == part and fetched is halvek.fetch(halvek.uuid(part)) and fetched.s == "h\\u00e9"
        assert halvek.uuid(part) != halvek.uuid(whole)
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_parts_inside_tuple_list_set_and_dict_members_become_views(tmp_path):
    fresh("""
        halvek.open("px")
        in_tuple, in_list, in_set, key, value, deep = (e.Part(x=i) for i in range(6))
        whole = e.Whole(t=(1, in_tuple), l=[in_list], s={in_set}, d={key: value, "k": "v"},
                        nested=([deep],), empty_t=(), empty_s=set(), empty_d={})
        halvek.uuid(whole)
        for i, part in enumerate((in_tuple, in_list, in_set, key, value, deep)):
            assert repr(part) == VIEW and part.x == i, (i, repr(part))
        assert repr(whole.t) == "(1, " + VIEW + ")" and repr(whole.l) == "(" + VIEW + ",)"
        assert repr(whole.s) == "{" + VIEW + "}" and repr(whole.nested) == "((" + VIEW + ",),)"
        assert repr(whole.d) == "{" + VIEW + ": " + VIEW + ", 'k': 'v'}"
        assert (repr(whole.empty_t), repr(whole.empty_s), repr(whole.empty_d)) == ("()", "set()", "{}")
        names = {type(whole.t).__name__, type(whole.s).__name__, type(whole.d).__name__}
        assert names == {"EmbeddedTuple", "EmbeddedSet", "EmbeddedDict"}, names
        raises(TypeError, "cannot create 'halvek.EmbeddedTuple' instances", type(whole.t))
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_stored_views_read_back_in_another_process_and_keep_their_root(tmp_path, monkeypatch):
    fresh("""
        halvek.open("px")
        root = e.Holder()
        root.whole = e.Whole(part=e.Part(x=7, t=True, inner=e.Part(x=8)), t=(e.Part(x=9),), n=3)
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        whole = e.Holder().whole
        part, items = whole.part, whole.t
        assert repr(part) == VIEW and (part.x, part.t, part.inner.x) == (7, True, 8)
        assert part.inner == whole.part.inner and part.inner != part
        # the views keep the whole alive once the program and the cache let it go
        del whole
        halvek.clear_cache()
        gc.collect()
        assert part.x == 7 and part.inner.x == 8 and repr(items) == "(" + VIEW + ",)"
        halvek.close()
        raises(RuntimeError, "Object is no longer accessible", getattr, part, "x")
        """, tmp_path)
    # a process that has no Python type for the stored class reads the generic view
    monkeypatch.setenv("EMBEDDED_SHAPES_NO_PART", "1")
    fresh("""
        halvek.open("px", "r")
        part = e.Holder().whole.part
        assert type(part) is getattr(halvek.types, "halvek.EmbeddedObject")
        assert repr(part) == "<halvek.EmbeddedObject type=Part>" and (part.x, part.t) == (7, True)
        assert repr(part.inner) == "<halvek.EmbeddedObject type=Part>" and part.inner.x == 8
        assert part != e.Holder().whole.part and part == part
        halvek.close()
        """, tmp_path)


def test_an_interned_object_equal_to_an_embedded_one_becomes_its_view(tmp_path):
    fresh("""
        halvek.open("px")
        whole = e.Whole(kept=e.Interned(7))
        halvek.uuid(whole)
        equal = e.Interned(7)
        assert halvek.uuid(equal) == halvek.uuid(whole.kept)
        assert type(equal).__name__ == "__halvek_embedded_view__" and equal == whole.kept and equal.n == 7
        assert halvek.fetch(halvek.uuid(equal)) is equal
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_references_to_views_and_to_objects_of_another_prefix(tmp_path):
    fresh("""
        halvek.open("pa")
        far = e.Whole(part=e.Part(x=4), n=2)
        halvek.uuid(far)
        halvek.open("pb")
        root = e.Holder()
        near = e.Whole(part=e.Part(x=6))
        halvek.uuid(near)
        text = "Embedded immutable object references cannot cross prefixes"
        raises(AttributeError, text, setattr, root, "view", far.part)
        assert not hasattr(root, "view")
        # a stored object of another prefix: a long weak reference; a view: an embedded one
        root.far = far
        root.view = near.part
        assert root.far is far and root.view == near.part and root.view.x == 6
        root.whole = e.Whole(view=near.part, far=far)
        assert root.whole.view == near.part and root.whole.far is far
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("pa", "r")
        halvek.open("pb", "r")
        root = e.Holder()
        assert root.far.n == 2 and root.far.part.x == 4
        assert root.view.x == 6 and root.whole.view == root.view and root.whole.far.n == 2
        halvek.close()
        """, tmp_path)


def test_an_intern_object_holding_a_view_is_the_one_holding_an_equal_copy(tmp_path):
    fresh("""
        halvek.open("px")
        whole = e.Whole(kept=e.Interned(3))
        halvek.uuid(whole)
        by_copy = e.Interned(e.Interned(3))
        by_view = e.Interned(whole.kept)
        assert halvek.uuid(by_view) == halvek.uuid(by_copy)
        assert halvek.uuid(e.Interned(e.Interned(4))) != halvek.uuid(by_copy)
        halvek.commit()
        halvek.close()
        """, tmp_path)
