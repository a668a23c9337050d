"""The persistent Index from Python, each figure beside its peer from the same run: a writer process
stores 10^5 objects of two int fields (k a shuffled 0..10^5 - 1, v), enters each in an Index under
its k and commits; the sqlite3 peer holds the same rows in a table with an index on k, written at
PRAGMA synchronous=FULL in the same temporary folder. Then reader processes open each store
read-only and time, warm: (a) range(lo, hi) over 1% of the keys, each result read back as its two
fields, against SELECT k, v ... WHERE k BETWEEN lo AND hi; (b) the first result and all results of
sort(find(T)) against sorted() by k of a plain list of the same objects, loaded in the same process.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones. The stores are built once per run; their build times are printed.
Usage: python bench_index.py OUT.json
"""
import json
import operator
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

OBJECTS = 100000
LOW, HIGH = 40000, 40000 + OBJECTS // 100 - 1
# reader processes per system, interleaved; the first of each warms the OS cache and is not counted
READERS = 3
RANGES = 50
FIRSTS = 50
SORTS = 3


class IndexRow:
    def __init__(self, k):
        self.k = k
        self.v = -k


class IndexHead:
    """The singleton the readers reach the index through."""


IndexRow = halvek._wrap_memo_type(IndexRow)
IndexHead = halvek._wrap_memo_type(IndexHead, singleton=True)


def keys():
    shuffled = list(range(OBJECTS))
    random.Random(11).shuffle(shuffled)
    return shuffled


def write_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    index = halvek.index()
    for k in keys():
        index.add(k, IndexRow(k))
    IndexHead().index = index
    halvek.commit()
    halvek.close()


def write_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "index.db"))
    connection.execute("PRAGMA synchronous=FULL")
    connection.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)")
    connection.execute("CREATE INDEX rows_k ON rows (k)")
    connection.executemany("INSERT INTO rows (k, v) VALUES (?, ?)", ((k, -k) for k in keys()))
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
    index = IndexHead().index
    figures, counts = {}, {}
    figures["range"], rows = timed(lambda: [(o.k, o.v) for o in index.range(LOW, HIGH)], RANGES)
    counts["range"] = len(rows)
    query = halvek.find(IndexRow)
    objects = list(query)
    by_k = operator.attrgetter("k")
    figures["first"], _ = timed(lambda: next(iter(index.sort(query))), FIRSTS)
    figures["first_sorted"], _ = timed(lambda: sorted(objects, key=by_k)[0], FIRSTS)
    figures["all"], ordered = timed(lambda: list(index.sort(query)), SORTS)
    figures["all_sorted"], peer = timed(lambda: sorted(objects, key=by_k), SORTS)
    if [o.k for o in ordered] != [o.k for o in peer]:
        raise RuntimeError("the sort and sorted() differ")
    counts["all"] = len(ordered)
    halvek.close()
    return figures, counts


def read_sqlite(root):
    connection = sqlite3.connect("file:" + os.path.join(root, "index.db") + "?mode=ro", uri=True)
    execute = connection.execute
    between = "SELECT k, v FROM rows WHERE k BETWEEN ? AND ?"
    figures, counts = {}, {}
    figures["range"], rows = timed(lambda: execute(between, (LOW, HIGH)).fetchall(), RANGES)
    counts["range"] = len(rows)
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
    halvek_counts, sqlite_counts = reads["halvek"][0][1], reads["sqlite3"][0][1]
    if halvek_counts["range"] != sqlite_counts["range"] or halvek_counts["all"] != OBJECTS:
        raise RuntimeError("halvek has %s, sqlite3 %s" % (halvek_counts, sqlite_counts))
    medians = {system: {key: statistics.median(r[0][key] for r in runs[1:]) for key in runs[0][0]}
               for system, runs in reads.items()}
    ours, theirs = medians["halvek"], medians["sqlite3"]
    benchmarks = [run("PY_IndexRange", {"halvek_ns": ours["range"], "sqlite3_ns": theirs["range"],
                                        "objects": halvek_counts["range"]}),
                  run("PY_IndexSortFirst", {"halvek_ns": ours["first"], "sorted_ns": ours["first_sorted"],
                                            "objects": OBJECTS}),
                  run("PY_IndexSortAll", {"halvek_ns": ours["all"], "sorted_ns": ours["all_sorted"],
                                          "objects": OBJECTS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    print(f"PY_IndexRange: halvek {ours['range'] / 1e3:.1f} us, sqlite3 {theirs['range'] / 1e3:.1f} us, "
          f"ratio {ours['range'] / theirs['range']:.2f}")
    for name, key in (("PY_IndexSortFirst", "first"), ("PY_IndexSortAll", "all")):
        print(f"{name}: halvek {ours[key] / 1e3:.1f} us, sorted() {ours[key + '_sorted'] / 1e3:.1f} us, "
              f"ratio {ours[key] / ours[key + '_sorted']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 4:
        child(*sys.argv[1:])
    else:
        main(sys.argv[1])
