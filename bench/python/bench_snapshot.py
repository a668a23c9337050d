"""Reads through snapshots and splits by tag, each figure beside its peer from the same run.
(a) A writer process stores 10^4 objects of five scalar fields and commits; a new reader process
opens the store read-only and fetches every object by its id through snapshot() and through the
head, one int read each: cold (the first fetch of each object in that view) and warm (again).
(b) A writer stores 10^5 objects, each tagged with one of "a", "b", "c", and commits; a new reader
times split_by(["a", "b", "c"], find(T)) and the iteration over all its (object, tag) tuples,
reading one int of each object. Peer: sqlite3 on a file in the same folder, the objects' five
fields and a (tag, object) table indexed on both columns, one SELECT joining them for the three
tags, every row as a tuple.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads.
Usage: python bench_snapshot.py OUT.json
"""
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import time

import halvek
from bench_memo import Row, fill
from bench_workspace import in_process, run

FETCHED = 10000
SPLIT = 100000
TAGS = ["a", "b", "c"]
# reader processes per system, interleaved; the first round warms the OS cache and is not counted
ROUNDS = 4


class Tagged:
    def __init__(self, i):
        fill(self, i)


Tagged = halvek._wrap_memo_type(Tagged)


def write_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    rows = [Row(i) for i in range(FETCHED)]
    ids = [halvek.uuid(row) for row in rows]
    for i in range(SPLIT):
        halvek.tags(Tagged(i)).add(TAGS[i % len(TAGS)])
    halvek.commit()
    halvek.close()
    return ids


def write_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "data.db"), isolation_level=None)
    connection.execute("CREATE TABLE objects (id INTEGER PRIMARY KEY, a, b, name, ratio, empty)")
    connection.execute("CREATE TABLE tags (tag TEXT, object INTEGER)")
    connection.execute("CREATE INDEX tags_tag ON tags (tag)")
    connection.execute("CREATE INDEX tags_object ON tags (object)")
    connection.execute("BEGIN")
    connection.executemany("INSERT INTO objects VALUES (?, ?, ?, ?, ?, ?)",
                           [(i, i, -i, "row", i * 0.5, None) for i in range(SPLIT)])
    connection.executemany("INSERT INTO tags VALUES (?, ?)", [(TAGS[i % len(TAGS)], i) for i in range(SPLIT)])
    connection.execute("COMMIT")
    connection.close()


def timed(call):
    start = time.perf_counter_ns()
    result = call()
    return time.perf_counter_ns() - start, result


def fetch_all(fetch, ids):
    return sum(fetch(u).a for u in ids)


def read_halvek(root, ids):
    halvek._init(root, {"autocommit": False})
    halvek.open("px", "r")
    snapshot = halvek.snapshot()
    # cold: the first read of each object in the view; warm: the second
    figures = [timed(lambda: fetch_all(snapshot.fetch, ids))[0], timed(lambda: fetch_all(snapshot.fetch, ids))[0],
               timed(lambda: fetch_all(halvek.fetch, ids))[0], timed(lambda: fetch_all(halvek.fetch, ids))[0]]
    split, rows = timed(lambda: sum(o.a >= 0 for o, _ in halvek.split_by(TAGS, halvek.find(Tagged))))
    halvek.close()
    return figures + [split, rows]


def read_sqlite(root, _):
    connection = sqlite3.connect("file:" + os.path.join(root, "data.db") + "?mode=ro", uri=True)
    select = ("SELECT o.a, o.b, o.name, o.ratio, o.empty, t.tag FROM tags t JOIN objects o ON o.id = t.object "
              "WHERE t.tag IN (?, ?, ?)")
    split, rows = timed(lambda: sum(row[0] >= 0 for row in connection.execute(select, TAGS)))
    connection.close()
    return [split, rows]


WRITERS = {"halvek": write_halvek, "sqlite3": write_sqlite}
READERS = {"halvek": read_halvek, "sqlite3": read_sqlite}


def child(mode, system, root):
    ids_file = os.path.join(root, "halvek.ids")
    if mode == "write":
        ids = WRITERS[system](root)
        if ids is not None:
            with open(ids_file, "w") as f:
                json.dump(ids, f)
        print(json.dumps(None))
        return
    ids = None
    if system == "halvek":
        with open(ids_file) as f:
            ids = json.load(f)
    *figures, rows = READERS[system](root, ids)
    if rows != SPLIT:
        raise RuntimeError("%s split %d rows, not %d" % (system, rows, SPLIT))
    print(json.dumps(figures))


def main(out):
    with tempfile.TemporaryDirectory() as root:
        for system in WRITERS:
            in_process(__file__, "write", system, root, timeout=300)
        reads = {system: [] for system in READERS}
        for _ in range(ROUNDS):
            for system in READERS:
                reads[system].append(in_process(__file__, "read", system, root, timeout=300))
    median = {system: [statistics.median(column) for column in zip(*figures[1:])] for system, figures in reads.items()}
    cold, warm, head_cold, head_warm, split = median["halvek"]
    benchmarks = [run("PY_SnapshotFetchCold", {"halvek_ns": cold, "head_ns": head_cold, "objects": FETCHED}),
                  run("PY_SnapshotFetchWarm", {"halvek_ns": warm, "head_ns": head_warm, "objects": FETCHED}),
                  run("PY_SplitBy", {"halvek_ns": split, "sqlite3_ns": median["sqlite3"][0], "rows": SPLIT})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for benchmark in benchmarks:
        print(benchmark["name"], {k: v for k, v in benchmark.items() if k.endswith("_ns")})


if __name__ == "__main__":
    if len(sys.argv) == 4:
        child(*sys.argv[1:])
    else:
        main(sys.argv[1])
