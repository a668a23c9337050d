"""Tags: as_tag makes object, type and composite tags; tags(...) gives a manager that adds and
removes tags on memo objects and on the results of queries; no(...) excludes tags in queries. Each
test runs in fresh interpreters over its own root folder (one workspace per process); the memo
types come from tag_shapes, so that every process finds the same classes. Results are named by
their uuid, which stays the same in every process."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import base64, struct
import tag_shapes as s
root = {root!r}
halvek._init(root, {{"autocommit": False}})
Tag = getattr(halvek.types, "halvek.Tag")
CompositeTag = getattr(halvek.types, "halvek.CompositeTag")
FORBIDS = "halvek read_only context forbids mutation"

def fails(text, call, *args, **kwargs):
    raises(RuntimeError, text, call, *args, **kwargs)

def uuids(objects):
    return sorted(halvek.uuid(o) for o in objects)

def found(*args, **kwargs):
    return uuids(halvek.find(*args, **kwargs))

def signed(value):
    return value - (1 << 64) if value >= 1 << 63 else value

# an object's tag hashes to its prefix UUID XOR its address: the id text holds the UUID (8 bytes,
# little-endian), then the unique address packed (7 bits a byte, the most significant first, the
# top bit set on all but the last), whose low 14 bits are the instance id
def object_tag_hash(o):
    text = halvek.uuid(o)
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    (uuid,) = struct.unpack("<Q", raw[:8])
    unique = 0
    for byte in raw[8:]:
        unique = unique << 7 | byte & 0x7F
        if not byte & 0x80:
            break
    return signed(uuid ^ (unique >> 14))

def two_then_fail():
    yield "g1"
    yield "g2"
    raise ValueError("boom")
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_as_tag(tmp_path):
    fresh("""
        halvek.open("px")
        a, b, f = s.Item(1), s.Item(2), halvek.materialized(s.Frozen(3))
        halvek.commit()
        ta = halvek.as_tag(a)
        # (arguments, error type, text)
        refusals = [
            ((), TypeError, "as_tag: Expected at least 1 argument"),
            (("a",), TypeError, "as_tag: Expected a memo object"),
            ((1,), TypeError, "as_tag: Expected a memo object"),
            ((int,), TypeError, "as_tag: Expected a memo object"),
            ((ta,), TypeError, "as_tag: Expected a memo object"),
            (((a,),), RuntimeError, "as_tag: composite tag requires at least 2 items"),
            (((),), RuntimeError, "as_tag: composite tag requires at least 2 items"),
        ]
        for args, error, text in refusals:
            raises(error, text, halvek.as_tag, *args)

        # object tags: a new object each call, equal, hashed by prefix UUID and address
        for o in (a, f):
            first, second = halvek.as_tag(o), halvek.as_tag(o)
            assert type(first) is Tag and first is not second
            assert first == second and not first != second
            assert hash(first) == hash(second) == object_tag_hash(o)
        assert ta != halvek.as_tag(b) and ta != halvek.as_tag(f)
        assert (ta == "x") is False and (ta != "x") is True
        raises(TypeError, "'<' not supported between instances of 'halvek.Tag' and 'halvek.Tag'",
               lambda: ta < halvek.as_tag(a))

        # type tags: by type object, before and after use in a tag change and a query
        ti = halvek.as_tag(s.Item)
        assert hash(ti) == id(s.Item)
        halvek.tags(b).add(ti)
        assert found(ti) == uuids([b])
        for other in (halvek.as_tag(s.Item), halvek.as_tag(s.Item)):
            assert ti == other and hash(ti) == hash(other) == id(s.Item)
        assert ti != halvek.as_tag(s.Other) and ti != ta and ta != ti

        # composites: memo items become new tags each call; other items compare by identity
        x, y = "x", "y"
        pair = halvek.as_tag(x, y)
        assert type(pair) is CompositeTag
        assert pair == halvek.as_tag(x, y) == halvek.as_tag((x, y)) and hash(pair) == hash(halvek.as_tag(x, y))
        assert halvek.as_tag(a, b) != halvek.as_tag(a, b) and halvek.as_tag((a, b)) != halvek.as_tag(a, b)
        assert pair != halvek.as_tag(y, x) and pair != ta
        assert hash(Tag()) == 0 and hash(CompositeTag()) == 0x14650fb0739d0383
        assert Tag() == Tag() and Tag() != ta

        # tagged with as_tag(o), found by it; o itself finds o
        halvek.tags(f).add(ta)
        assert found(ta) == uuids([f])
        assert found(a) == uuids([a])
    """, tmp_path)


def test_tag_managers(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(i) for i in range(4)]
        others = [s.Other() for _ in range(2)]
        halvek.commit()
        m = halvek.tags(items[0])
        assert type(m) is getattr(halvek.types, "halvek.Tags")
        assert (m + "a") is m and (m - "b") is m
        same = m
        same += "b"
        assert same is m
        assert found(s.Item, "a") == found(s.Item, "b") == uuids(items[:1])
        raises(TypeError, 'can only concatenate str (not "halvek.Tags") to str', lambda: "a" + m)
        m.remove("a", "b")
        assert found(s.Item, "a") == found(s.Item, "b") == []

        empty = halvek.tags()
        assert empty.add("a") is None and empty.remove("a") is None and (empty + "a") is empty
        assert found("a") == []

        # managers over objects and queries; every result of a query gets the tags
        halvek.tags(items[1], others[0]).add("c")
        assert found("c") == uuids([items[1], others[0]])
        halvek.tags(halvek.find(s.Item), others[1]).add("d", ["e", "f"])
        for tag in "def":
            assert found(tag) == uuids(items + others[1:]), tag
        halvek.tags(halvek.find(s.Item, "c")).remove("d")
        assert found(s.Item, "d") == uuids(items[:1] + items[2:])

        # passive tags are found beside a non-passive component only
        halvek.tags(items[2], passive=1).add("p")
        assert found(s.Item, "p") == uuids(items[2:3])
        fails("Passive tags require at least one non-passive predicate", halvek.find, "p")

        # a pending object inside its initialiser is written and tagged
        t = s.SelfTagged("z")
        assert found(s.SelfTagged, "z") == uuids([t]) and t.tag == "z"

        # no(...): excluded tags
        assert found(s.Item, halvek.no("c")) == uuids(items[:1] + items[2:])
        assert found(s.Item, halvek.no("c", "p")) == uuids([items[0], items[3]])
        assert found(s.Item, halvek.no()) == uuids(items)
        fails("Negated query components are not supported without positive components", halvek.find,
              halvek.no("c"))
        assert type(halvek.no()).__name__ == "TagSet"
        raises(TypeError, "cannot create 'TagSet' instances", halvek.types.TagSet)

        # refusals change nothing
        def state():
            return {tag: found(tag) for tag in "acdef"}, found(s.Item, "p")
        before = state()
        refusals = [
            (RuntimeError, "Unknown keyword argument for halvek.tags", lambda: halvek.tags(items[0], active=True)),
            (RuntimeError, "All arguments must be halvek memo objects or object queries", lambda: halvek.tags(1)),
            (RuntimeError, "All arguments must be halvek memo objects or object queries",
             lambda: halvek.tags(items[0], "a")),
            (RuntimeError, "ObjectTagManager: predicate queries cannot be used as tag targets",
             lambda: halvek.tags(halvek.predicate(s.Item)).add("a")),
            (RuntimeError, "ObjectTagManager: predicate queries cannot be used as tag targets",
             lambda: halvek.tags(items[1], halvek.predicate(s.Item)).remove("c")),
            (RuntimeError, "Iteration failed: boom", lambda: halvek.tags(items[0]).add("a", two_then_fail())),
            (RuntimeError, "Iteration failed: boom", lambda: halvek.tags(halvek.find(s.Item)).add(two_then_fail())),
            (RuntimeError, "Iteration failed: boom", lambda: halvek.tags(items[1]).remove("c", two_then_fail())),
            (RuntimeError, "Iteration failed: boom", lambda: halvek.find(s.Item, "c", two_then_fail())),
        ]
        for error, text, call in refusals:
            raises(error, text, call)
        for tag in ("g1", "g2"):
            assert found(tag) == [], tag
        assert state() == before
    """, tmp_path)


def test_refused_without_write_access(tmp_path):
    fresh("""
        halvek.open("px")
        item = s.Item(1)
        halvek.tags(item).add("a")
        halvek.commit()
        # inside a read-only section every change is refused, also by an empty manager's
        # partners, and nothing changes
        section = halvek.begin_read_only()
        for call in (lambda: halvek.tags(item).add("b"), lambda: halvek.tags(item).remove("a"),
                     lambda: halvek.tags(item) + "b", lambda: halvek.tags(halvek.find(s.Item)).add("b")):
            fails(FORBIDS, call)
        section.close()
        assert found("a") == uuids([item]) and found("b") == []
        print(halvek.uuid(item))
    """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        item = halvek.find(s.Item)[(0,)][0]
        READ_ONLY = "ObjectTagManager: cannot add tags to read-only object"
        for call, text in [
            (lambda: halvek.tags(item).add("b"), READ_ONLY),
            (lambda: halvek.tags(item).remove("a"), READ_ONLY),
            (lambda: halvek.tags(item) - "a", READ_ONLY),
            (lambda: halvek.tags(halvek.find(s.Item)).add("b"),
             "ObjectTagManager: cannot update tags through read-only query target"),
        ]:
            fails(text, call)
        assert found("a") == uuids([item]) and found("b") == []
    """, tmp_path)


def test_tags_survive_commit_and_reopen(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(i) for i in range(3)]
        halvek.tags(items[0], items[1]).add("a", halvek.as_tag(s.Item), ("k", "v"))
        halvek.tags(items[2]).add("a")
        halvek.commit()
        halvek.tags(items[1]).remove("a")
        halvek.commit()
        for o in items:
            print(halvek.uuid(o))
    """, tmp_path)
    for mode in ("r", "rw"):
        fresh(f"""
            halvek.open("px", {mode!r})
            ids = sorted(halvek.uuid(o) for o in halvek.find(s.Item))
            assert len(ids) == 3
            first = halvek.find(s.Item, halvek.no("a"))
            assert len(first) == 1
            (one,) = uuids(first)
            assert found(s.Item, "a") == sorted(set(ids) - {{one}})
            pair = halvek.as_tag("k", "v")
            assert found(halvek.as_tag(s.Item)) == found(s.Item, pair) and len(found(pair)) == 2
            assert one in found(pair)
        """, tmp_path)


def test_one_type_tag_in_two_prefixes(tmp_path):
    fresh("""
        ti = halvek.as_tag(s.Item)
        made = {}
        for name in ("px", "py"):
            halvek.open(name)
            made[name] = [s.Item(1), s.Item(2)]
            halvek.tags(made[name][0]).add(ti)
        # a tag made after its first use, and a fresh one, are the same tag in either prefix
        for name in ("px", "py"):
            for tag in (ti, halvek.as_tag(s.Item)):
                assert found(tag, prefix=name) == uuids(made[name][:1]), name
            halvek.tags(made[name][1]).add(halvek.as_tag(s.Item))
            assert found(ti, prefix=name) == uuids(made[name]), name
        halvek.commit()
    """, tmp_path)
    fresh("""
        ti = halvek.as_tag(s.Item)
        for name in ("py", "px"):
            halvek.open(name, "r")
            assert len(found(ti, prefix=name)) == 2, name
    """, tmp_path)
