"""Tag additions from Python, beside their sqlite3 peer from the same run: in a fresh process per
round and system, 10^4 stored objects of five scalar fields (made and committed first, not timed)
each get the tag "t" and the change is committed: tags(o).add("t") for every object, then
commit(), against one sqlite3 transaction of an INSERT of (tag, object) per object into a table
with an index on (tag, object), then COMMIT. Both commit durably (halvek's commit; sqlite3 at
PRAGMA synchronous=FULL, on a file in the same temporary folder). Rounds interleave the systems;
the first round warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_tags.py OUT.json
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

OBJECTS = 10000
ROUNDS = 6


class TagRow:
    def __init__(self, i):
        fill(self, i)


TagRow = halvek._wrap_memo_type(TagRow)


def tag_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    rows = [TagRow(i) for i in range(OBJECTS)]
    halvek.commit()
    tags = halvek.tags
    start = time.perf_counter_ns()
    for row in rows:
        tags(row).add("t")
    halvek.commit()
    elapsed = time.perf_counter_ns() - start
    found = len(halvek.find(TagRow, "t"))
    halvek.close()
    return elapsed, found


def tag_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "tags.db"), isolation_level=None)
    execute = connection.execute
    execute("PRAGMA synchronous=FULL")
    execute("CREATE TABLE objs (id INTEGER PRIMARY KEY, a, b, name, ratio, empty)")
    execute("CREATE TABLE tags (tag TEXT, object INTEGER)")
    execute("CREATE INDEX tag_object ON tags (tag, object)")
    execute("BEGIN")
    connection.executemany("INSERT INTO objs VALUES (?, ?, ?, ?, ?, ?)",
                           ((i, i, -i, "row", i * 0.5, None) for i in range(OBJECTS)))
    execute("COMMIT")
    ids = [i for (i,) in execute("SELECT id FROM objs")]
    start = time.perf_counter_ns()
    execute("BEGIN")
    for i in ids:
        execute("INSERT INTO tags VALUES (?, ?)", ("t", i))
    execute("COMMIT")
    elapsed = time.perf_counter_ns() - start
    (found,) = execute("SELECT COUNT(*) FROM tags WHERE tag = 't'").fetchone()
    connection.close()
    return elapsed, found


SYSTEMS = {"halvek": tag_halvek, "sqlite3": tag_sqlite}


def main(out):
    times = {system: [] for system in SYSTEMS}
    for _ in range(ROUNDS):
        for system in SYSTEMS:
            with tempfile.TemporaryDirectory() as root:
                elapsed, found = in_process(__file__, system, root, timeout=300)
            if found != OBJECTS:
                raise RuntimeError("%s tagged %d objects of %d" % (system, found, OBJECTS))
            times[system].append(elapsed)
    medians = {system: statistics.median(runs[1:]) for system, runs in times.items()}
    benchmarks = [run("PY_TagAddCommit", {"halvek_ns": medians["halvek"], "sqlite3_ns": medians["sqlite3"],
                                          "objects": OBJECTS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    print(f"PY_TagAddCommit: halvek {medians['halvek'] / 1e6:.2f} ms, sqlite3 {medians['sqlite3'] / 1e6:.2f} ms, "
          f"ratio {medians['halvek'] / medians['sqlite3']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
