"""A join of 10^4 x 10^4 objects through 10^3 tag sources, beside the equivalent sqlite3 join from
the same run. A writer process makes 10^4 Left and 10^4 Right objects of five scalar fields and
10^3 Source objects, tags each Left and each Right with one source (10 of each per source, so the
join yields 10^5 pairs) and commits. Then new reader processes (the file in the OS cache: one
reader of each system runs first and is not counted) open the store read-only and time
join(Left, Right, on=Source) and the iteration over all its tuples; len(j) is timed beside it.
Peer: sqlite3 on a file in the same folder, a table of the objects' five fields and a table
(tag, object) with an index on each column, built at PRAGMA synchronous=FULL in one transaction;
its join reads back every pair as one row of both objects' fields, its count is SELECT COUNT(*)
of the same join.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads.
Usage: python bench_join.py OUT.json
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
SOURCES = 1000
PAIRS = SOURCES * (OBJECTS // SOURCES) ** 2
# reader processes per system, interleaved; the first round warms the OS cache and is not counted
ROUNDS = 4


class Left:
    def __init__(self, i):
        fill(self, i)


class Right:
    def __init__(self, i):
        fill(self, i)


class Source:
    def __init__(self, i):
        self.a = i


Left = halvek._wrap_memo_type(Left)
Right = halvek._wrap_memo_type(Right)
Source = halvek._wrap_memo_type(Source)


def write_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    sources = [Source(s) for s in range(SOURCES)]
    for kind in (Left, Right):
        for i in range(OBJECTS):
            halvek.tags(kind(i)).add(sources[i % SOURCES])
    halvek.commit()
    halvek.close()


def write_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "data.db"), isolation_level=None)
    connection.execute("PRAGMA synchronous=FULL")
    connection.execute("CREATE TABLE objects (id INTEGER PRIMARY KEY, a, b, name, ratio, empty)")
    connection.execute("CREATE TABLE tags (tag INTEGER, object INTEGER)")
    connection.execute("CREATE INDEX tags_tag ON tags (tag)")
    connection.execute("CREATE INDEX tags_object ON tags (object)")
    connection.execute("BEGIN")
    # sources 0 .. SOURCES-1, then the lefts, then the rights; a tag is its source's id
    rows = [(s, s, -s, "row", s * 0.5, None) for s in range(SOURCES)]
    tags = []
    for side in range(2):
        for i in range(OBJECTS):
            key = SOURCES + side * OBJECTS + i
            rows.append((key, i, -i, "row", i * 0.5, None))
            tags.append((i % SOURCES, key))
    connection.executemany("INSERT INTO objects VALUES (?, ?, ?, ?, ?, ?)", rows)
    connection.executemany("INSERT INTO tags VALUES (?, ?)", tags)
    connection.execute("COMMIT")
    connection.close()


FIELDS = "{0}.a, {0}.b, {0}.name, {0}.ratio, {0}.empty"
JOIN = ("FROM tags tl JOIN objects l ON l.id = tl.object AND l.id >= {lefts} AND l.id < {rights} "
        "JOIN tags tr ON tr.tag = tl.tag JOIN objects r ON r.id = tr.object AND r.id >= {rights}").format(
            lefts=SOURCES, rights=SOURCES + OBJECTS)


def read_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px", "r")
    start = time.perf_counter_ns()
    pairs = sum(1 for _ in halvek.join(Left, Right, on=Source))
    joined = time.perf_counter_ns() - start
    start = time.perf_counter_ns()
    counted = len(halvek.join(Left, Right, on=Source))
    count = time.perf_counter_ns() - start
    halvek.close()
    return pairs, counted, joined, count


def read_sqlite(root):
    connection = sqlite3.connect("file:" + os.path.join(root, "data.db") + "?mode=ro", uri=True)
    start = time.perf_counter_ns()
    pairs = sum(1 for _ in connection.execute("SELECT " + FIELDS.format("l") + ", " + FIELDS.format("r") + " " + JOIN))
    joined = time.perf_counter_ns() - start
    start = time.perf_counter_ns()
    counted = connection.execute("SELECT COUNT(*) " + JOIN).fetchone()[0]
    count = time.perf_counter_ns() - start
    connection.close()
    return pairs, counted, joined, count


WRITERS = {"halvek": write_halvek, "sqlite3": write_sqlite}
READERS = {"halvek": read_halvek, "sqlite3": read_sqlite}


def child(mode, system, root):
    if mode == "write":
        start = time.perf_counter_ns()
        WRITERS[system](root)
        print(json.dumps(time.perf_counter_ns() - start))
        return
    pairs, counted, joined, count = READERS[system](root)
    if pairs != PAIRS or counted != PAIRS:
        raise RuntimeError("%s joined %d and counted %d pairs, not %d" % (system, pairs, counted, PAIRS))
    print(json.dumps([joined, count]))


def main(out):
    build, joined, count = {}, {}, {}
    with tempfile.TemporaryDirectory() as root:
        for system in WRITERS:
            build[system + "_ns"] = in_process(__file__, "write", system, root, timeout=300)
        reads = {system: [] for system in READERS}
        for _ in range(ROUNDS):
            for system in READERS:
                reads[system].append(in_process(__file__, "read", system, root, timeout=300))
        for system, figures in reads.items():
            joined[system + "_ns"] = statistics.median(r[0] for r in figures[1:])
            count[system + "_ns"] = statistics.median(r[1] for r in figures[1:])
    benchmarks = [run("PY_JoinBuild", {**build, "pairs": PAIRS}),
                  run("PY_JoinIterate", {**joined, "pairs": PAIRS}),
                  run("PY_JoinCount", {**count, "pairs": PAIRS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for name, figures in (("build + commit", build), ("join + iteration", joined), ("len / COUNT(*)", count)):
        for system, ns in figures.items():
            print(f"{name}, {OBJECTS} x {OBJECTS} through {SOURCES} sources, {system}: {ns / 1e6:.1f} ms")


if __name__ == "__main__":
    if len(sys.argv) == 4:
        child(*sys.argv[1:])
    else:
        main(sys.argv[1])
