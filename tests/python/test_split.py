"""Queries derived from queries: split_by gives each result with the tag it carries,
_select_mod_candidates keeps the results that may have changed in a range of states, and
_split_by_snapshots gives each result as it is in several snapshots. Each test runs in fresh
interpreters over its own root folder; the memo types come from find_shapes, so that every process
finds the same classes. Results are named by their uuid, which stays the same in every process."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import find_shapes as s
root = {root!r}
halvek._init(root, {{"autocommit": False}})
halvek.open("px")

def uuids(objects):
    return sorted(halvek.uuid(o) for o in objects)

def committed():
    halvek.commit()
    return halvek.get_state_num("px", True)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_split_by_names_the_tag_of_each_result(tmp_path):
    fresh("""
        tags = {0: ["a"], 1: ["b"], 2: ["a", "b"], 3: ["c"], 4: []}
        items = {}
        for n, names in tags.items():
            items[n] = s.Item(n)
            if names:
                halvek.tags(items[n]).add(*names)
        committed()
        q = halvek.find(s.Item)

        def pairs(split):
            found = []
            for item in split:
                assert type(item) is tuple and len(item) == 2, item
                found.append((item[0].n, item[1]))
            return sorted(found)

        # (split, (n, tag) pairs)
        cases = [
            (halvek.split_by(["a", "b"], q), None),
            (halvek.split_by(["a", "b"], q, exclusive=False), [(0, "a"), (1, "b"), (2, "a"), (2, "b")]),
            (halvek.split_by(tags=("b", "nope"), query=q, exclusive=False), [(1, "b"), (2, "b")]),
            (halvek.split_by(["a", "b"], halvek.find(s.Item, "b"), False), [(1, "b"), (2, "a"), (2, "b")]),
            (halvek.split_by(["a", "c"], halvek.filter(lambda o: o.n != 0, q), False), [(2, "a"), (3, "c")]),
            (halvek.split_by([], q), []),
        ]
        for split, expected in cases:
            assert type(split) is halvek.types.ObjectIterable
            found = pairs(split)
            if expected is None:
                # exclusive: each object once, with one of its own tags
                assert [n for n, _ in found] == [0, 1, 2] and all(tag in tags[n] for n, tag in found), found
            else:
                assert found == expected, found
            assert pairs(split) == found and len(split) == len(found)
        # a split of a split names both tags, the first split's first
        nested = [(item[0].n, item[1], item[2]) for item in
                  halvek.split_by(["b"], halvek.split_by(["a", "c"], q, exclusive=False), exclusive=False)]
        assert nested == [(2, "a", "b")], nested

        errors = [
            (lambda: halvek.split_by("ab", q), RuntimeError, "Invalid argument type: str (iterable expected)"),
            (lambda: halvek.split_by(5, q), RuntimeError, "Invalid argument type: int (iterable expected)"),
            (lambda: halvek.split_by([1.5], q), RuntimeError, "Unable to convert to tag: float"),
            (lambda: halvek.split_by(["a"], [q]), RuntimeError, "Invalid argument type"),
            (lambda: halvek.split_by(["a"]), TypeError, None),
            (lambda: halvek.split_by(["a"], q, bad=1), TypeError, None),
        ]
        for call, error, text in errors:
            try:
                call()
            except error as e:
                assert type(e) is error and (text is None or str(e) == text), (type(e), str(e), text)
            else:
                raise AssertionError(text)
        assert uuids(halvek.find("a")) == uuids([items[0], items[2]])
        halvek.close()
        """, tmp_path)


SELECT = """
# n objects over several data pages; commits after the first change k of them, some untagged
objects = [s.Item(n) for n in range(300)]
for o in objects[::2]:
    halvek.tags(o).add("even")
base = committed()
changed = {}
for n in (7, 8, 150, 151, 299):
    objects[n].n = -n
    changed.setdefault(committed(), []).append(objects[n])
first, last = min(changed), max(changed)
ever = [o for batch in changed.values() for o in batch]
"""


def test_select_mod_candidates_holds_every_object_changed_in_the_range(tmp_path):
    code = SELECT + textwrap.dedent("""
        q = halvek.find(s.Item)
        evens = halvek.find(s.Item, "even")
        scopes = [((first, None), ever), ((first, last), ever), ((last, last), changed[last]),
                  ((first, first), changed[first]), ((base, None), objects)]
        for scope, expected in scopes:
            for query, among in ((q, objects), (evens, objects[::2])):
                candidates = halvek._select_mod_candidates(query, scope)
                assert type(candidates) is halvek.types.ObjectIterable
                found = set(uuids(candidates))
                assert set(uuids(o for o in expected if o in among)) <= found <= set(uuids(among)), scope
        # an unchanged page is no candidate
        assert len(halvek._select_mod_candidates(q, (last, last))) < len(objects)
        # the query's filters stay
        kept = halvek._select_mod_candidates(halvek.filter(lambda o: o.n < 0, q), (first, None))
        assert uuids(kept) == uuids(ever)
        errors = [
            (lambda: halvek._select_mod_candidates(q, (5, 3)), "Invalid state range: 5 - 3"),
            (lambda: halvek._select_mod_candidates(q, (1,)), "Invalid argument type"),
            (lambda: halvek._select_mod_candidates(q, [1, 2]), "Invalid argument type"),
            (lambda: halvek._select_mod_candidates(q, (1, "2")), "Invalid argument type"),
            (lambda: halvek._select_mod_candidates(q, (None, 2)), "Invalid argument type"),
            (lambda: halvek._select_mod_candidates(q, (-1, 2)), "Invalid argument type"),
            (lambda: halvek._select_mod_candidates(5, (1, 2)), "Invalid argument type"),
        ]
        for call, text in errors:
            raises(RuntimeError, text, call)
        print(first, last, " ".join(uuids(ever)))
        halvek.close()
        """)
    first, last, *ever = fresh(code, tmp_path).split()
    # a process that only reads the file finds the same changes in its change logs
    run_fresh(f"""
        import find_shapes as s
        halvek._init({str(tmp_path)!r})
        halvek.open("px", "r")
        def uuids(objects):
            return sorted(halvek.uuid(o) for o in objects)
        found = uuids(halvek._select_mod_candidates(halvek.find(s.Item), ({first}, {last})))
        assert set({ever!r}) <= set(found), found
        halvek.close()
        """, tmp_path)


def test_split_by_snapshots_gives_each_result_in_every_snapshot(tmp_path):
    fresh("""
        items = [s.Item(n) for n in range(4)]
        halvek.tags(items[1]).add("a")
        before = halvek.snapshot(committed())
        for o in items:
            o.n += 10
        middle = halvek.snapshot(committed())
        items[0].n = 99
        after_state = committed()
        q = halvek.find(s.Item)

        split = halvek._split_by_snapshots(q, before, middle)
        rows = sorted((a.n, b.n) for a, b in split)
        assert rows == [(0, 10), (1, 11), (2, 12), (3, 13)], rows
        assert len(split) == 4
        for row in split:
            assert halvek.get_snapshot_of(row[0]).get_state_num() == before.get_state_num()
            assert row[1] is middle.fetch(halvek.uuid(row[1]))
        # a snapshot made for the call alone lives as long as the split
        three = sorted(tuple(o.n for o in row) for row in halvek._split_by_snapshots(
            halvek.find(s.Item, "a"), middle, before, halvek.snapshot(after_state)))
        assert three == [(11, 1, 11)], three
        # the split holds its snapshots
        held = halvek._split_by_snapshots(q, halvek.snapshot(after_state), halvek.snapshot(after_state))
        assert sorted(a.n for a, _ in held) == [11, 12, 13, 99]

        # an object the first snapshot does not have fails the pass
        new = s.Item(5)
        committed()
        raises(RuntimeError, "Invalid UUID or object has been deleted", list,
               halvek._split_by_snapshots(halvek.find(s.Item), before, middle))
        with halvek.snapshot() as released:
            pass
        errors = [
            (lambda: halvek._split_by_snapshots(q, before), TypeError,
             "splitBySnapshots requires at least 3 arguments"),
            (lambda: halvek._split_by_snapshots(q, before, 1), TypeError, "Invalid argument type"),
            (lambda: halvek._split_by_snapshots(5, before, middle), RuntimeError, "Invalid argument type"),
            (lambda: halvek._split_by_snapshots(q, before, released), RuntimeError,
             "Instance of type: hvk::Snapshot is no longer accessible"),
        ]
        for call, error, text in errors:
            raises(error, text, call)
        halvek.close()
        """, tmp_path)
