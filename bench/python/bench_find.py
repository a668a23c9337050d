"""Tag queries from Python, each figure beside its sqlite3 peer from the same run: a writer process
stores 10^6 objects of five scalar fields, every one tagged with one of 100 group tags (1% each),
10 of them with "t10", 10% with "a" and 10% with "b" (1% with both, none of them in the group
timed before), and commits; the sqlite3
peer holds the same rows in a table and the tags in a table (tag, object) with an index, both
written at PRAGMA synchronous=FULL. Then reader processes open each store read-only and time, warm:
(a) the first result of find("t10") and of find("g0") (1%) and all results, each result read back
as the tuple of its five fields, against the SELECT of the tag's rows joined to the objects;
(b) all results of find(Row, "a", "b") against an INTERSECT of the two tags' index ranges, and
len() of it against SELECT COUNT(*) of the same INTERSECT; (c) iteration of filter(f, q) over
the 1% group against [x for x in objs if f(x)] over a list of the same objects.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones. The store is built once per run in a temporary folder; its build time is printed.
Usage: python bench_find.py OUT.json
"""
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import halvek
from bench_memo import fill
from bench_workspace import in_process, run

OBJECTS = 1000000
GROUPS = 100
# reader processes per system, interleaved; the first of each warms the OS cache and is not counted
READERS = 3
# repetitions of the first-result reads within one reader
FIRSTS = 200


class FindRow:
    def __init__(self, i):
        fill(self, i)


FindRow = halvek._wrap_memo_type(FindRow)


def tags_of(i):
    tags = ["g%d" % (i % GROUPS)]
    if i % (OBJECTS // 10) == 0:
        tags.append("t10")
    if i % 10 == 0:
        tags.append("a")
    if (i // 10) % 10 == 1:
        tags.append("b")
    return tags


def fields(row):
    return row.a, row.b, row.name, row.ratio, row.empty


def write_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    for i in range(OBJECTS):
        halvek.tags(FindRow(i)).add(*tags_of(i))
    halvek.commit()
    halvek.close()


def write_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "find.db"))
    connection.execute("PRAGMA synchronous=FULL")
    connection.execute("CREATE TABLE objs (id INTEGER PRIMARY KEY, a, b, name, ratio, empty)")
    connection.execute("CREATE TABLE tags (tag TEXT, object INTEGER)")
    connection.execute("CREATE INDEX tag_object ON tags (tag, object)")
    connection.executemany("INSERT INTO objs VALUES (?, ?, ?, ?, ?, ?)",
                           ((i, i, -i, "row", i * 0.5, None) for i in range(OBJECTS)))
    connection.executemany("INSERT INTO tags VALUES (?, ?)", ((t, i) for i in range(OBJECTS) for t in tags_of(i)))
    connection.commit()
    connection.close()


def timed(call, repeat=1):
    start = time.perf_counter_ns()
    for _ in range(repeat):
        result = call()
    return (time.perf_counter_ns() - start) // repeat, result


def read_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px", "r")
    find = halvek.find
    figures, counts = {}, {}
    for tag in ("t10", "g0"):
        figures["first_" + tag], _ = timed(lambda: fields(next(iter(find(tag)))), FIRSTS)
        figures["all_" + tag], rows = timed(lambda: [fields(row) for row in find(tag)])
        counts[tag] = len(rows)
    figures["all_ab"], rows = timed(lambda: [fields(row) for row in find(FindRow, "a", "b")])
    figures["len_ab"], counts["len_ab"] = timed(lambda: len(find(FindRow, "a", "b")), 20)
    counts["ab"] = len(rows)
    objs = list(find("g0"))
    query = find("g0")
    f = even_a
    # a comprehension, as list() would count the filtered results first for its length hint
    figures["filter"], kept = timed(lambda: [x for x in halvek.filter(f, query)], 5)
    figures["comprehension"], peer = timed(lambda: [x for x in objs if f(x)], 5)
    counts["filter"] = len(kept)
    if len(kept) != len(peer):
        raise RuntimeError("filter kept %d, the comprehension %d" % (len(kept), len(peer)))
    halvek.close()
    return figures, counts


def even_a(x):
    return x.a % 4 == 0


def read_sqlite(root):
    connection = sqlite3.connect("file:" + os.path.join(root, "find.db") + "?mode=ro", uri=True)
    execute = connection.execute
    by_tag = ("SELECT o.a, o.b, o.name, o.ratio, o.empty FROM tags t JOIN objs o ON o.id = t.object "
              "WHERE t.tag = ?")
    both = "SELECT object FROM tags WHERE tag = 'a' INTERSECT SELECT object FROM tags WHERE tag = 'b'"
    figures, counts = {}, {}
    for tag in ("t10", "g0"):
        figures["first_" + tag], _ = timed(lambda: execute(by_tag, (tag,)).fetchone(), FIRSTS)
        figures["all_" + tag], rows = timed(lambda: execute(by_tag, (tag,)).fetchall())
        counts[tag] = len(rows)
    figures["all_ab"], rows = timed(lambda: execute(
        "SELECT a, b, name, ratio, empty FROM objs WHERE id IN (" + both + ")").fetchall())
    figures["len_ab"], (counts["len_ab"],) = timed(lambda: execute("SELECT COUNT(*) FROM (" + both + ")").fetchone(),
                                                   20)
    counts["ab"] = len(rows)
    connection.close()
    return figures, counts


WRITE = {"halvek": write_halvek, "sqlite3": write_sqlite}
READ = {"halvek": read_halvek, "sqlite3": read_sqlite}


def child(mode, system, root):
    if mode == "write":
        start = time.perf_counter_ns()
        WRITE[system](root)
        print(json.dumps(time.perf_counter_ns() - start))
        return
    print(json.dumps(READ[system](root)))


def main(out):
    reads = {system: [] for system in READ}
    with tempfile.TemporaryDirectory() as root:
        for system in WRITE:
            built = in_process(__file__, "write", system, root)
            print(f"built the {system} store of {OBJECTS} objects in {built / 1e9:.1f} s")
        for _ in range(READERS):
            for system in READ:
                reads[system].append(in_process(__file__, "read", system, root))
    counts = {system: runs[0][1] for system, runs in reads.items()}
    for key, count in counts["sqlite3"].items():
        if counts["halvek"][key] != count:
            raise RuntimeError("%s: halvek has %d, sqlite3 %d" % (key, counts["halvek"][key], count))
    medians = {system: {key: statistics.median(r[0][key] for r in runs[1:]) for key in runs[0][0]}
               for system, runs in reads.items()}
    halvek_ns, sqlite_ns = medians["halvek"], medians["sqlite3"]
    rows = [("PY_FindFirstOf10", "first_t10"), ("PY_FindAllOf10", "all_t10"), ("PY_FindFirstOf1Pct", "first_g0"),
            ("PY_FindAllOf1Pct", "all_g0"), ("PY_FindTwoTags", "all_ab"), ("PY_LenTwoTags", "len_ab")]
    benchmarks = [run(name, {"halvek_ns": halvek_ns[key], "sqlite3_ns": sqlite_ns[key], "objects": OBJECTS})
                  for name, key in rows]
    benchmarks.append(run("PY_FilterIteration", {"halvek_ns": halvek_ns["filter"],
                                                 "comprehension_ns": halvek_ns["comprehension"],
                                                 "objects": counts["halvek"]["g0"]}))
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for name, key in rows:
        print(f"{name}: halvek {halvek_ns[key] / 1e3:.1f} us, sqlite3 {sqlite_ns[key] / 1e3:.1f} us, "
              f"ratio {halvek_ns[key] / sqlite_ns[key]:.2f}")
    print(f"PY_FilterIteration: halvek {halvek_ns['filter'] / 1e3:.1f} us, comprehension "
          f"{halvek_ns['comprehension'] / 1e3:.1f} us, ratio {halvek_ns['filter'] / halvek_ns['comprehension']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 4:
        child(*sys.argv[1:])
    else:
        main(sys.argv[1])
