"""The persistent Index from Python, each figure beside its peer from the same run: each system
first stores 10^5 rows of two int fields (k a shuffled 0..10^5 - 1, v) and commits, not timed:
halvek as memo objects entered in an Index under their k, sqlite3 as a table with an index on k,
written at PRAGMA synchronous=FULL on a file in the same temporary folder. Then halvek clears its
cache, sqlite3 opens the file read-only, and each times, warm: (a) range(lo, hi) over 1% of the
keys, each result read back as its two fields, against SELECT k, v ... WHERE k BETWEEN lo AND hi;
(b) the first result and all results of sort(find(T)) against sorted() by k of a plain list of
the same objects, loaded in the same process. Each round runs every system in a fresh process
over a fresh folder; the first round warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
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
ROUNDS = 3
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


def store_halvek():
    """The rows as memo objects in an Index, committed, the cache cleared; the Index."""
    halvek.open("px")
    index = halvek.index()
    for k in keys():
        index.add(k, IndexRow(k))
    IndexHead().index = index
    halvek.commit()
    del index
    halvek.clear_cache()
    return IndexHead().index


def store_sqlite(root):
    """The rows in a table with an index on k, committed; a read-only connection to them."""
    connection = sqlite3.connect(os.path.join(root, "index.db"))
    connection.execute("PRAGMA synchronous=FULL")
    connection.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)")
    connection.execute("CREATE INDEX rows_k ON rows (k)")
    connection.executemany("INSERT INTO rows (k, v) VALUES (?, ?)", ((k, -k) for k in keys()))
    connection.commit()
    connection.close()
    return sqlite3.connect("file:" + os.path.join(root, "index.db") + "?mode=ro", uri=True)


def timed(call, repeat=1):
    start = time.perf_counter_ns()
    for _ in range(repeat):
        result = call()
    return (time.perf_counter_ns() - start) // repeat, result


def reads_halvek(root):
    halvek._init(root, {"autocommit": False})
    index = store_halvek()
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


def reads_sqlite(root):
    connection = store_sqlite(root)
    between = "SELECT k, v FROM rows WHERE k BETWEEN ? AND ?"
    figures, counts = {}, {}
    figures["range"], rows = timed(lambda: connection.execute(between, (LOW, HIGH)).fetchall(), RANGES)
    counts["range"] = len(rows)
    connection.close()
    return figures, counts


SYSTEMS = {"halvek": reads_halvek, "sqlite3": reads_sqlite}


def main(out):
    reads = {system: [] for system in SYSTEMS}
    for _ in range(ROUNDS):
        for system in SYSTEMS:
            with tempfile.TemporaryDirectory() as root:
                reads[system].append(in_process(__file__, system, root))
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
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
