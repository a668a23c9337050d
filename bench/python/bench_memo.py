"""Memo objects from Python, each figure beside its peers from the same run: adding 10^5 new
objects of five scalar fields and committing once, against ZODB (persistent objects put in an
OOBTree, one transaction.commit()) and sqlite3 + pickle (equal plain objects pickled into a keyed
table with one executemany and one commit); and the hot read of an int member of a stored,
cached object against the same read of a plain Python instance.

Run by scripts/bench.sh in the benchmark environment (ZODB, BTrees, persistent, transaction;
halvek from the release build on PYTHONPATH). Writes its figures as a benchmark JSON file that
bench/summary.py reads beside the C++ ones.
Usage: python bench_memo.py OUT.json
"""
import json
import os
import pickle
import sqlite3
import sys
import tempfile
import time

import persistent
import transaction
import ZODB
import ZODB.FileStorage
from BTrees.OOBTree import OOBTree

import halvek
from bench_workspace import run

OBJECTS = 100000
READS = 1000000


def fill(obj, i):
    """The five fields every system's object gets: two ints, a str, a float, None."""
    obj.a = i
    obj.b = -i
    obj.name = "row"
    obj.ratio = i * 0.5
    obj.empty = None


class Row:
    def __init__(self, i):
        fill(self, i)


Row = halvek._wrap_memo_type(Row)


class PersistentRow(persistent.Persistent):
    def __init__(self, i):
        fill(self, i)


class PlainRow:
    def __init__(self, i):
        fill(self, i)


def add_commit_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    start = time.perf_counter_ns()
    # each object is stored once made; held here, so that the commit writes them all (an object
    # that nothing refers to is collected once Python lets it go)
    rows = [Row(i) for i in range(OBJECTS)]
    halvek.commit()
    elapsed = time.perf_counter_ns() - start
    del rows
    halvek.close()
    return elapsed


def add_commit_zodb(root):
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs")))
    connection = db.open()
    tree = connection.root()["rows"] = OOBTree()
    transaction.commit()
    start = time.perf_counter_ns()
    for i in range(OBJECTS):
        tree[i] = PersistentRow(i)
    transaction.commit()
    elapsed = time.perf_counter_ns() - start
    connection.close()
    db.close()
    return elapsed


def add_commit_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "data.db"))
    connection.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, value BLOB)")
    connection.commit()
    start = time.perf_counter_ns()
    rows = [(i, pickle.dumps(PlainRow(i), protocol=pickle.HIGHEST_PROTOCOL)) for i in range(OBJECTS)]
    connection.executemany("INSERT INTO rows VALUES (?, ?)", rows)
    connection.commit()
    elapsed = time.perf_counter_ns() - start
    connection.close()
    return elapsed


def read_loop(obj):
    start = time.perf_counter_ns()
    for _ in range(READS):
        obj.a
    return (time.perf_counter_ns() - start) / READS


def hot_read(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("pr")
    stored = Row(7)
    halvek.commit()
    read_loop(stored)
    ours = min(read_loop(stored) for _ in range(3))
    plain = PlainRow(7)
    read_loop(plain)
    theirs = min(read_loop(plain) for _ in range(3))
    halvek.close()
    return {"halvek_ns": ours, "plain_ns": theirs}


def main(out):
    with tempfile.TemporaryDirectory() as root:
        adds = {"halvek_ns": add_commit_halvek(root), "zodb_ns": add_commit_zodb(root),
                "sqlite3_ns": add_commit_sqlite(root)}
    with tempfile.TemporaryDirectory() as root:
        reads = hot_read(root)
    per_second = {system.replace("_ns", "_objects_per_s"): OBJECTS * 1e9 / ns for system, ns in adds.items()}
    benchmarks = [run("PY_AddCommit", {**adds, **per_second, "objects": OBJECTS}), run("PY_HotRead", reads)]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for name, ns in adds.items():
        print(f"add + commit of {OBJECTS} objects, {name}: {ns / 1e6:.1f} ms ({OBJECTS * 1e9 / ns:,.0f} objects/s)")
    print(f"hot read: {reads['halvek_ns']:.1f} ns vs plain instance {reads['plain_ns']:.1f} ns")


if __name__ == "__main__":
    main(sys.argv[1])
