"""The stored List from Python, each figure beside its peer from the same run: on a List of 10^6
ints (made and committed first, not timed) and a plain list of the same ints, in the same loops:
random l[i], append, iteration, pop() from the end and `x in l` for an absent x, per item; and
l.append(x) + commit(), 10^3 rounds, against sqlite3 INSERT + COMMIT at PRAGMA synchronous=FULL on
a file in the same temporary folder. Each round runs every system in a fresh process; rounds
interleave the systems and the first warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_list.py OUT.json
"""
import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

ITEMS = 1000000
READS = 200000
APPENDS = 200000
POPS = 200000
COMMITS = 1000
ROUNDS = 3


def timed(loop):
    start = time.perf_counter_ns()
    loop()
    return time.perf_counter_ns() - start


def time_ops(items):
    """ns per item of each operation on the list (a List or a plain list) of ITEMS ints."""
    indexes = random.Random(7).choices(range(ITEMS), k=READS)
    figures = {}

    def read():
        for i in indexes:
            items[i]

    def iterate():
        for _ in items:
            pass

    def append():
        add = items.append
        for i in range(APPENDS):
            add(i)

    def pop():
        take = items.pop
        for _ in range(POPS):
            take()

    figures["get"] = timed(read) / READS
    figures["iterate"] = timed(iterate) / ITEMS
    figures["contains"] = timed(lambda: -1 in items) / ITEMS
    figures["append"] = timed(append) / APPENDS
    figures["pop"] = timed(pop) / POPS
    if len(items) != ITEMS:
        raise RuntimeError("the list holds %d items, not %d" % (len(items), ITEMS))
    return figures


def ops_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    items = halvek.list(range(ITEMS))
    halvek.commit()
    figures = time_ops(items)
    halvek.close()
    return figures


def ops_plain(root):
    return time_ops(list(range(ITEMS)))


def commits_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    items = halvek.list()
    halvek.commit()
    def loop():
        for i in range(COMMITS):
            items.append(i)
            halvek.commit()

    elapsed = timed(loop)
    count = len(items)
    halvek.close()
    return elapsed, count


def commits_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "list.db"), isolation_level=None)
    execute = connection.execute
    execute("PRAGMA synchronous=FULL")
    execute("CREATE TABLE items (value INTEGER)")

    def loop():
        for i in range(COMMITS):
            execute("BEGIN")
            execute("INSERT INTO items VALUES (?)", (i,))
            execute("COMMIT")

    elapsed = timed(loop)
    (count,) = execute("SELECT COUNT(*) FROM items").fetchone()
    connection.close()
    return elapsed, count


SYSTEMS = {"ops_halvek": ops_halvek, "ops_plain": ops_plain, "commits_halvek": commits_halvek,
           "commits_sqlite": commits_sqlite}
OPS = ("get", "append", "iterate", "pop", "contains")


def main(out):
    runs = {system: [] for system in SYSTEMS}
    for _ in range(ROUNDS):
        for system in SYSTEMS:
            with tempfile.TemporaryDirectory() as root:
                runs[system].append(in_process(__file__, system, root, timeout=300))
    for system in ("commits_halvek", "commits_sqlite"):
        if any(count != COMMITS for _, count in runs[system]):
            raise RuntimeError("%s kept %s rows" % (system, [count for _, count in runs[system]]))
    benchmarks = []
    for op in OPS:
        ours = statistics.median(r[op] for r in runs["ops_halvek"][1:])
        theirs = statistics.median(r[op] for r in runs["ops_plain"][1:])
        benchmarks.append(run("PY_List_" + op, {"halvek_ns": ours, "list_ns": theirs, "items": ITEMS}))
        print(f"PY_List_{op}: halvek {ours:.1f} ns, list {theirs:.1f} ns per item, ratio {ours / theirs:.2f}")
    ours = statistics.median(elapsed for elapsed, _ in runs["commits_halvek"][1:])
    theirs = statistics.median(elapsed for elapsed, _ in runs["commits_sqlite"][1:])
    benchmarks.append(run("PY_ListAppendCommit", {"halvek_ns": ours, "sqlite3_ns": theirs, "rounds": COMMITS}))
    print(f"PY_ListAppendCommit: halvek {ours / 1e6:.1f} ms, sqlite3 {theirs / 1e6:.1f} ms, ratio {ours / theirs:.2f}")
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
