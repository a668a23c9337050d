"""The statistics calls from Python over 10^4 stored objects of one type, each beside the peers'
equivalents on the same data: get_storage_stats() against sqlite3 PRAGMA page_count +
freelist_count and ZODB FileStorage.getSize(); get_cache_stats() against ZODB
DB.cacheDetailSize(); get_type_stats(T)["instances"] against sqlite3 SELECT COUNT(*) on an indexed
type column.

Run by scripts/bench.sh in the benchmark environment (ZODB, persistent, transaction; halvek from
the release build on PYTHONPATH). Writes its figures as a benchmark JSON file that
bench/summary.py reads beside the C++ ones.
Usage: python bench_stats.py OUT.json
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

OBJECTS = 10000
CALLS = 20000


class Row:
    def __init__(self, i):
        self.a = i


Row = halvek._wrap_memo_type(Row)


class PersistentRow(persistent.Persistent):
    def __init__(self, i):
        self.a = i


def per_call(call):
    call()
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        call()
    return (time.perf_counter_ns() - start) / CALLS


def best(call):
    return min(per_call(call) for _ in range(3))


def ours(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    holder = halvek.list()
    for i in range(OBJECTS):
        holder.append(Row(i))
    halvek.commit()
    assert halvek.get_type_stats(Row)["instances"] == OBJECTS
    figures = {"storage": best(halvek.get_storage_stats), "cache": best(halvek.get_cache_stats),
               "count": best(lambda: halvek.get_type_stats(Row)["instances"])}
    halvek.close()
    return figures


def sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "data.db"), isolation_level=None)
    connection.execute("CREATE TABLE objects (id INTEGER PRIMARY KEY, type TEXT, a INTEGER)")
    connection.execute("CREATE INDEX objects_type ON objects (type)")
    connection.execute("BEGIN")
    connection.executemany("INSERT INTO objects (type, a) VALUES ('Row', ?)", ((i,) for i in range(OBJECTS)))
    connection.execute("COMMIT")
    execute = connection.execute

    def storage():
        return execute("PRAGMA page_count").fetchone()[0] + execute("PRAGMA freelist_count").fetchone()[0]

    def count():
        return execute("SELECT COUNT(*) FROM objects WHERE type = 'Row'").fetchone()[0]

    assert count() == OBJECTS
    figures = {"storage": best(storage), "count": best(count)}
    connection.close()
    return figures


def zodb(root):
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs")))
    connection = db.open()
    connection.root()["rows"] = [PersistentRow(i) for i in range(OBJECTS)]
    transaction.commit()
    storage = db.storage
    figures = {"storage": best(storage.getSize), "cache": best(db.cacheDetailSize)}
    connection.close()
    db.close()
    return figures


def main(out):
    figures = {}
    for name, system in (("halvek", ours), ("sqlite3", sqlite), ("zodb", zodb)):
        with tempfile.TemporaryDirectory() as root:
            figures[name] = system(root)
    ours_, lite, zo = figures["halvek"], figures["sqlite3"], figures["zodb"]
    benchmarks = [
        run("PY_StatsStorage", {"halvek_ns": ours_["storage"], "sqlite3_ns": lite["storage"],
                                "zodb_ns": zo["storage"], "peer_ns": min(lite["storage"], zo["storage"])}),
        run("PY_StatsCache", {"halvek_ns": ours_["cache"], "zodb_ns": zo["cache"]}),
        run("PY_StatsTypeInstances", {"halvek_ns": ours_["count"], "sqlite3_ns": lite["count"]}),
    ]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for bench in benchmarks:
        peers = ", ".join(f"{k[:-3]} {v:.0f} ns" for k, v in bench.items() if k.endswith("_ns") and k != "halvek_ns")
        print(f"{bench['name']}: halvek {bench['halvek_ns']:.0f} ns vs {peers}")


if __name__ == "__main__":
    main(sys.argv[1])
