"""Which prefixes exist, which are open for writing, which one an object, type or query belongs to,
which is current, which memo classes a prefix holds, and set_prefix, which moves an object being
initialised. Each test runs in fresh interpreters over its own root folder (one workspace per
process); the memo types come from reflection_shapes, so that every process finds the same
classes. None of these calls makes a prefix file: the tests compare the root's files around them."""
import json
import textwrap

import halvek
from fresh import run_fresh

PRELUDE = """
import json, subprocess, threading
import reflection_shapes as s
root = {root!r}
halvek._init(root, {{"autocommit": False}})

def files():
    return sorted(os.listdir(root))

def fails(text, call, *args, **kwargs):
    raises(RuntimeError, text, call, *args, **kwargs)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_set_prefix_without_an_object_answers_the_name():
    for args, kwargs, expected in [((None, "p"), {}, "p"), ((None,), {}, None), ((None, None), {}, None),
                                   ((), {"object": None, "prefix": "p"}, "p")]:
        assert halvek.set_prefix(*args, **kwargs) == expected, (args, kwargs)


def test_prefix_of_objects_types_queries_and_ids(tmp_path):
    fresh("""
        raises(RuntimeError, "halvek: no default prefix exists", halvek._get_current_prefix)
        halvek.open("px")
        item = s.Item(v=1)
        halvek.commit()
        px = halvek._get_current_prefix()
        assert type(px) is tuple and px[0] == "px" and type(px[1]) is int and px[1] != 0
        halvek.open("py")
        py = halvek._get_current_prefix(1, "ignored")
        assert py[0] == "py" and py[1] not in (0, px[1])
        before = files()
        query = halvek.find(s.Item, prefix="px")
        cls = halvek.fetch(halvek._get_memo_class(item)[2])
        class Unwrapped(s.Item):
            pass
        types = halvek.types
        cases = [
            ("not an id", None),
            ("", None),
            ("\\ud800", None),
            (halvek.uuid(item), px),
            (item, px),
            (query, px),
            (iter(query), px),
            (query[0:1], px),
            (cls, px),
            (halvek.list([1]), py),
            (s.Item, None),
            (Unwrapped, None),
            (int, None),
            (5, None),
            ([1], None),
            (object(), None),
            (s.Scoped, ("scope", 0)),
            (getattr(types, "halvek.Class")(), None),
            (getattr(types, "halvek.Enum")(), None),
            (halvek._make_enum("InPx", ["A"], prefix="px"), px),
            (halvek._make_enum("Elsewhere", ["A"], prefix="nofile"), ("nofile", 0)),
            (halvek._make_enum("Unscoped", ["A"]), None),
            (types.ObjectIterable(), None),
            (types.ObjectIterator(), None),
        ]
        for value, expected in cases:
            assert halvek._get_prefix_of(value) == expected, (value, halvek._get_prefix_of(value), expected)
        # a cut id is no id, however far its decoding gets
        uid = halvek.uuid(item)
        assert [halvek._get_prefix_of(uid[:n]) for n in range(len(uid))] == [None] * len(uid)
        # no file for the scoped type's prefix
        assert files() == before
        halvek.close("px")
        assert halvek._get_prefix_of(uid) == (None, px[1])
        # what is left of a closed prefix refuses, as its other uses do
        for value, text in [(item, "Object is no longer accessible"),
                            (query, "ObjectIterator is no longer accessible (prefix or snapshot closed)"),
                            (cls, "Object instance inaccessible")]:
            fails(text, halvek._get_prefix_of, value)
        fails("Object instance inaccessible", halvek._get_memo_class, item)
        assert halvek._get_current_prefix() == py
        print(json.dumps(px))
        """, tmp_path)


def test_prefix_of_a_scoped_type_opens_its_prefix_read_only(tmp_path):
    fresh("""
        halvek.open("scope")
        s.Scoped()
        halvek.commit()
        print(json.dumps(halvek._get_current_prefix()))
        """, tmp_path)
    fresh("""
        halvek.open("px")
        before = files()
        scope = halvek._get_prefix_of(s.Scoped)
        assert scope[0] == "scope" and scope[1] != 0
        assert halvek._get_mutable_prefixes() == [halvek._get_current_prefix()]
        assert halvek._get_current_prefix()[0] == "px"
        assert files() == before
        """, tmp_path)


def test_set_prefix_moves_an_object_being_initialised(tmp_path):
    out = fresh("""
        halvek.open("px")
        moved = s.Moved("q", v=1)
        stays = s.Moved(None, v=2)
        frozen = s.FrozenMoved("q", v=3)
        assert s.SEEN == ["q", None]
        assert halvek._get_prefix_of(moved)[0] == "q" and halvek._get_prefix_of(frozen)[0] == "q"
        assert halvek._get_prefix_of(stays)[0] == "px"
        assert halvek._get_current_prefix()[0] == "px"
        assert ("q", halvek._get_prefix_of(moved)[1]) in halvek._get_mutable_prefixes()
        fails("set_prefix failed: object already initialized", halvek.set_prefix, moved, "px")
        # an immutable object stays pending, its members set, until it is first used
        fails("set_prefix failed: must be called before initializing any object members", halvek.set_prefix,
              object=frozen, prefix="px")
        # a singleton moves while it is pending; once stored it keeps its prefix
        only = s.Only("q")
        assert halvek._get_prefix_of(only)[0] == "q"
        raises(TypeError, "Unable to change scope of an existing singleton instance", halvek.set_prefix, only, "px")
        raises(TypeError, "Unable to change scope of an existing singleton instance", halvek.set_prefix, only)
        # another pending one moved to the prefix that holds it stands for the stored one
        again = s.Only("q")
        assert again == only and halvek.uuid(again) == halvek.uuid(only) and again.where == "q"
        assert not halvek.exists(s.Only, prefix="px")
        halvek.commit()
        print(json.dumps([halvek.uuid(o) for o in (moved, stays, frozen, only)]))
        """, tmp_path)
    moved, stays, frozen, only = json.loads(out)
    fresh(f"""
        halvek.open("q", "r")
        halvek.open("px", "r")
        for uid, prefix, v in [({moved!r}, "q", 1), ({stays!r}, "px", 2), ({frozen!r}, "q", 3)]:
            o = halvek.fetch(uid)
            assert o.v == v and halvek._get_prefix_of(o)[0] == prefix, (uid, prefix)
        assert halvek.fetch({only!r}).where == "q"
        """, tmp_path)


def test_prefixes_lists_every_file_and_mutable_ones_the_writable(tmp_path):
    out = fresh("""
        uuids = {}
        for name in ("pa", "pb"):
            halvek.open(name)
            s.Item()
            uuids[name] = halvek._get_current_prefix()[1]
        halvek.commit()
        print(json.dumps(uuids))
        """, tmp_path)
    uuids = json.loads(out)
    fresh(f"""
        uuids = {uuids!r}
        halvek.open("pa", "r")
        halvek.open("pc")
        uuids["pc"] = halvek._get_current_prefix()[1]
        listed = halvek._get_prefixes()
        assert all(type(p) is tuple for p in listed)
        assert dict(listed) == uuids and len(listed) == 3
        assert halvek._get_mutable_prefixes() == [("pc", uuids["pc"])]
        # a prefix file another process makes meanwhile is listed too
        subprocess.run([sys.executable, "-c", "import halvek; halvek._init(%r); halvek.open('pd'); halvek.commit(); "
                        "halvek.close()" % root], check=True)
        assert set(dict(halvek._get_prefixes())) == {{"pa", "pb", "pc", "pd"}}
        assert halvek._get_mutable_prefixes() == [("pc", uuids["pc"])]
        """, tmp_path)


def test_memo_classes_by_name_and_uuid(tmp_path):
    out = fresh("""
        halvek.open("px")
        s.Item()
        only = s.Only()
        halvek.commit()
        print(json.dumps([halvek._get_current_prefix(), halvek.uuid(only)]))
        """, tmp_path)
    (_, px), only = json.loads(out)
    fresh(f"""
        px, only = {px!r}, {only!r}
        halvek.open("py")
        py = halvek._get_current_prefix()[1]
        before = files()
        def names(**kwargs):
            return sorted(info[0] for info in halvek._get_memo_classes(**kwargs))
        # (arguments, names of the classes found)
        for kwargs, expected in [
                ({{}}, []),
                ({{"prefix_name": None}}, []),
                ({{"prefix_uuid": 0}}, []),
                ({{"prefix_name": "px"}}, ["Item", "Only"]),
                ({{"prefix_uuid": px}}, ["Item", "Only"]),
                ({{"prefix_name": "px", "prefix_uuid": px}}, ["Item", "Only"]),
                ({{"prefix_name": "py", "prefix_uuid": py}}, []),
        ]:
            assert names(**kwargs) == expected, (kwargs, names(**kwargs))
        assert halvek._get_memo_classes("px", px) == halvek._get_memo_classes(prefix_name="px")
        infos = {{info[0]: info for info in halvek._get_memo_classes(prefix_name="px")}}
        assert infos["Item"][1] == "reflection_shapes" and infos["Item"][4] is None
        assert infos["Only"][3]["singleton"] is True and infos["Only"][4] == only
        # px was opened read-only
        assert halvek._get_mutable_prefixes() == [("py", py)]
        assert halvek._get_prefix_of(infos["Item"][2]) == ("px", px)
        # (arguments, error)
        for kwargs, text in [
                ({{"prefix_name": "px", "prefix_uuid": py}}, "Prefix name and UUID mismatch"),
                ({{"prefix_name": "nope"}}, "Prefix: nope not found"),
                ({{"prefix_name": "nope", "prefix_uuid": px}}, "Prefix: nope not found"),
                ({{"prefix_uuid": 12345}}, "Prefix: 12345 not found"),
        ]:
            fails(text, halvek._get_memo_classes, **kwargs)
        assert files() == before
        """, tmp_path)


def test_memo_class_of_an_object(tmp_path):
    fresh("""
        halvek.open("px")
        item = s.Item(v=1)
        only = s.Only()
        frozen = s.FrozenMoved("px")
        # pending: in its initialiser, and an immutable object until it is first used
        s.SEEN.clear()
        s.Probe()
        assert s.SEEN == ["Memo object has no instance"]
        fails("Memo object has no instance", halvek._get_memo_class, frozen)
        frozen = halvek.materialized(frozen)
        infos = {info[0]: info for info in halvek._get_memo_classes()}
        for obj, name in [(item, "Item"), (only, "Only"), (frozen, "FrozenMoved")]:
            assert halvek._get_memo_class(obj) == infos[name], name
        assert infos["Only"][4] == halvek.uuid(only)
        raises(TypeError, "Invalid argument type", halvek._get_memo_class, s.Item)
        """, tmp_path)


def test_memo_class_waits_for_another_threads_atomic_section(tmp_path):
    # the call takes the API lock, so it waits while another thread's section owns the store
    fresh("""
        halvek.open("px")
        item = s.Item(v=1)
        halvek.commit()
        got = []
        section = halvek.begin_atomic()
        item.v = 2
        reader = threading.Thread(target=lambda: got.append(halvek._get_memo_class(item)[0]))
        reader.start()
        reader.join(0.5)
        assert reader.is_alive() and got == []
        section.close()
        reader.join()
        assert got == ["Item"]
        """, tmp_path)
