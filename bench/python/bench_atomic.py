"""A small atomic operation from Python, each figure beside its peers from the same run: open an
atomic context, write one attribute of a stored object, close it; against sqlite3 (SAVEPOINT, one
UPDATE of a row, RELEASE, inside an open transaction, so that neither commits) and ZODB
(transaction.savepoint(), then one attribute write of a persistent object).

Run by scripts/bench.sh in the benchmark environment (ZODB, persistent, transaction; halvek from
the release build on PYTHONPATH). Writes its figures as a benchmark JSON file that
bench/summary.py reads beside the C++ ones.
Usage: python bench_atomic.py OUT.json
"""
import json
import os
import sqlite3
import sys
import tempfile
import time

import persistent
import transaction
import ZODB
import ZODB.FileStorage

import halvek
from bench_workspace import run

OPERATIONS = 100000


class Cell:
    def __init__(self):
        self.x = 0


Cell = halvek._wrap_memo_type(Cell)


class PersistentCell(persistent.Persistent):
    def __init__(self):
        self.x = 0


def per_operation_ns(operation):
    operation(0)
    start = time.perf_counter_ns()
    for i in range(OPERATIONS):
        operation(i)
    return (time.perf_counter_ns() - start) / OPERATIONS


def ours(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    cell = Cell()
    halvek.commit()
    begin = halvek.begin_atomic

    def operation(i):
        context = begin()
        cell.x = i
        context.close()

    ns = per_operation_ns(operation)
    assert cell.x == OPERATIONS - 1
    halvek.close()
    return ns


def sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "data.db"), isolation_level=None)
    connection.execute("CREATE TABLE cells (id INTEGER PRIMARY KEY, x INTEGER)")
    connection.execute("INSERT INTO cells VALUES (1, 0)")
    connection.execute("BEGIN")
    execute = connection.execute

    def operation(i):
        execute("SAVEPOINT s")
        execute("UPDATE cells SET x = ? WHERE id = 1", (i,))
        execute("RELEASE s")

    ns = per_operation_ns(operation)
    connection.execute("COMMIT")
    connection.close()
    return ns


def zodb(root):
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs")))
    connection = db.open()
    cell = connection.root()["cell"] = PersistentCell()
    transaction.commit()
    savepoint = transaction.savepoint

    def operation(i):
        savepoint()
        cell.x = i

    ns = per_operation_ns(operation)
    transaction.commit()
    connection.close()
    db.close()
    return ns


def main(out):
    figures = {}
    for name, system in (("halvek", ours), ("sqlite3", sqlite), ("zodb", zodb)):
        with tempfile.TemporaryDirectory() as root:
            figures[name + "_ns"] = system(root)
    with open(out, "w") as f:
        json.dump({"benchmarks": [run("PY_AtomicWriteClose", {**figures, "operations": OPERATIONS})]}, f, indent=1)
    for peer in ("sqlite3", "zodb"):
        print(f"atomic + one write + close: halvek {figures['halvek_ns']:.0f} ns, {peer} "
              f"{figures[peer + '_ns']:.0f} ns, ratio {figures['halvek_ns'] / figures[peer + '_ns']:.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
