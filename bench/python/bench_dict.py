"""The stored Dict from Python, each figure beside its peer from the same run: on a Dict of 10^3 and
one of 10^6 str keys (made and committed once, not timed, in a prefix each round opens) and a
plain dict of the same keys, in the same loops: d[k] of a present key (the keys read once before,
untimed), d[k] = v over present keys, `k in d` for an absent k, per call, and iteration, per item;
d[k] = v + commit(), 10^3 rounds, against sqlite3 INSERT OR REPLACE + COMMIT; and d[k] of the Dict
of 10^6 keys in a fresh process that opens it read-only, against SELECT by primary key in a fresh
process, both on files in the same temporary folder (sqlite3 at PRAGMA synchronous=FULL). Each
round runs every system in a fresh process; rounds interleave the systems and the first, on loops
of a tenth of the length, warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_dict.py OUT.json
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

SIZES = (1000, 1000000)
CALLS = 50000
# items iterated per figure: the small dict is walked as many times
ITERATED = 200000
COMMITS = 1000
FRESH_READS = 20000
ROUNDS = 3
# the first round only warms the caches: it runs loops of this share of the length
WARM_SHARE = 10
OPS = ("get", "set", "miss", "iterate")
NAMES = {1000: "small", 1000000: "large"}


class Root:
    """The singleton the stored Dicts are reached through."""


Root = halvek._wrap_memo_type(Root, singleton=True)


def timed(loop):
    start = time.perf_counter_ns()
    loop()
    return time.perf_counter_ns() - start


def keys_of(size):
    return ["k%d" % i for i in range(size)]


def time_ops(d, size, share):
    """ns per call (per item for iteration) of each operation on d, a Dict or a plain dict of
    size keys; the keys read are read once before, untimed."""
    calls, iterated = CALLS // share, max(ITERATED // share, size)
    hits = random.Random(7).choices(keys_of(size), k=calls)
    pairs = list(zip(hits, range(calls)))
    misses = ["m%d" % i for i in range(calls)]

    def get():
        for k in hits:
            d[k]

    def assign():
        for k, v in pairs:
            d[k] = v

    def miss():
        for k in misses:
            k in d

    def iterate():
        for _ in range(iterated // size):
            for _ in d:
                pass

    get()
    figures = {"get": timed(get) / calls, "set": timed(assign) / calls, "miss": timed(miss) / calls,
               "iterate": timed(iterate) / (iterated // size * size)}
    if len(d) != size:
        raise RuntimeError("the dict holds %d keys, not %d" % (len(d), size))
    return figures


def ops_halvek(root, size, share):
    size = int(size)
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    figures = time_ops(getattr(Root(), NAMES[size]), size, int(share))
    halvek.close()
    return figures


def ops_plain(root, size, share):
    size = int(size)
    return time_ops({k: i for i, k in enumerate(keys_of(size))}, size, int(share))


def commits_halvek(root, share):
    rounds = COMMITS // int(share)
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    d = halvek.dict()
    halvek.commit()

    def loop():
        for i in range(rounds):
            d["k%d" % i] = i
            halvek.commit()

    elapsed = timed(loop)
    count = len(d)
    halvek.close()
    return elapsed, count == rounds


def sqlite_file(root):
    connection = sqlite3.connect(os.path.join(root, "dict.db"), isolation_level=None)
    connection.execute("PRAGMA synchronous=FULL")
    return connection


def commits_sqlite(root, share):
    rounds = COMMITS // int(share)
    connection = sqlite_file(root)
    execute = connection.execute
    execute("CREATE TABLE items (key TEXT PRIMARY KEY, value INTEGER)")

    def loop():
        for i in range(rounds):
            execute("BEGIN")
            execute("INSERT OR REPLACE INTO items VALUES (?, ?)", ("k%d" % i, i))
            execute("COMMIT")

    elapsed = timed(loop)
    (count,) = execute("SELECT COUNT(*) FROM items").fetchone()
    connection.close()
    return elapsed, count == rounds


def make_stores(root):
    """A Dict of each size held by the root object, committed, and a sqlite3 table of the pairs of
    the largest."""
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    for size, name in NAMES.items():
        setattr(Root(), name, {k: i for i, k in enumerate(keys_of(size))})
    halvek.commit()
    halvek.close()
    connection = sqlite_file(root)
    connection.execute("CREATE TABLE items (key TEXT PRIMARY KEY, value INTEGER)")
    connection.execute("BEGIN")
    connection.executemany("INSERT INTO items VALUES (?, ?)", ((k, i) for i, k in enumerate(keys_of(SIZES[-1]))))
    connection.execute("COMMIT")
    connection.close()
    return True


def fresh_keys(share):
    return random.Random(11).choices(keys_of(SIZES[-1]), k=FRESH_READS // int(share))


def fresh_halvek(root, share):
    keys = fresh_keys(share)
    halvek._init(root, {"autocommit": False})
    halvek.open("px", "r")
    d = getattr(Root(), NAMES[SIZES[-1]])

    def read():
        for k in keys:
            d[k]

    elapsed = timed(read)
    total = sum(d[k] for k in keys[:100])
    halvek.close()
    return elapsed / len(keys), total


def fresh_sqlite(root, share):
    keys = fresh_keys(share)
    connection = sqlite3.connect(os.path.join(root, "dict.db"))
    execute = connection.execute

    def read():
        for k in keys:
            execute("SELECT value FROM items WHERE key = ?", (k,)).fetchone()

    elapsed = timed(read)
    total = sum(execute("SELECT value FROM items WHERE key = ?", (k,)).fetchone()[0] for k in keys[:100])
    connection.close()
    return elapsed / len(keys), total


SYSTEMS = {"ops_halvek": ops_halvek, "ops_plain": ops_plain, "commits_halvek": commits_halvek,
           "commits_sqlite": commits_sqlite, "make_stores": make_stores, "fresh_halvek": fresh_halvek,
           "fresh_sqlite": fresh_sqlite}


def rounds(systems, root, *args):
    """Every system's figures of each round, the rounds interleaving the systems; the first
    round, on loops of WARM_SHARE's share, is not kept. Each system runs in a temporary folder of
    its own round when root is None."""
    runs = {system: [] for system in systems}
    for share in [WARM_SHARE] + [1] * (ROUNDS - 1):
        for system in systems:
            with tempfile.TemporaryDirectory() as own:
                figures = in_process(__file__, system, root or own, *args, str(share), timeout=300)
            if share == 1:
                runs[system].append(figures)
    return runs


def main(out):
    benchmarks = []

    def report(name, ours, theirs, peer, counters):
        benchmarks.append(run(name, {"halvek_ns": ours, peer + "_ns": theirs, **counters}))
        print(f"{name}: halvek {show(ours)}, {peer} {show(theirs)}, ratio {ours / theirs:.2f}")

    with tempfile.TemporaryDirectory() as root:
        in_process(__file__, "make_stores", root, timeout=300)
        # read first: the operations below change the values
        fresh = rounds(("fresh_halvek", "fresh_sqlite"), root)
        if len({total for figures in fresh.values() for _, total in figures}) != 1:
            raise RuntimeError("the fresh reads disagree: %s" % fresh)
        report("PY_DictFreshGet", statistics.median(ns for ns, _ in fresh["fresh_halvek"]),
               statistics.median(ns for ns, _ in fresh["fresh_sqlite"]), "sqlite3",
               {"keys": SIZES[-1], "reads": FRESH_READS})
        for size in SIZES:
            runs = rounds(("ops_halvek", "ops_plain"), root, str(size))
            for op in OPS:
                report("PY_Dict_%s_%d" % (op, size), statistics.median(r[op] for r in runs["ops_halvek"]),
                       statistics.median(r[op] for r in runs["ops_plain"]), "dict", {"keys": size})

    runs = rounds(("commits_halvek", "commits_sqlite"), None)
    if not all(kept for figures in runs.values() for _, kept in figures):
        raise RuntimeError("a commit loop lost rows: %s" % runs)
    report("PY_DictSetCommit", statistics.median(elapsed for elapsed, _ in runs["commits_halvek"]),
           statistics.median(elapsed for elapsed, _ in runs["commits_sqlite"]), "sqlite3", {"rounds": COMMITS})
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)


def show(ns):
    return f"{ns / 1e6:.1f} ms" if ns >= 1e6 else f"{ns:.1f} ns"


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](*sys.argv[2:])))
    else:
        main(sys.argv[1])
