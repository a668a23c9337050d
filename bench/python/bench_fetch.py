"""Warm reads of stored objects after a reopen, each figure beside its peers from the same run: a
writer process stores 10^5 objects of five scalar fields, each referring to the next, and commits;
then a new reader process (the file in the OS cache: one reader has run before) opens the store
read-only and (a) fetches every object by its id and reads one int, (b) walks the chain from the
first object. Peers: ZODB (a FileStorage, connection.get(oid) of each, the same walk) and sqlite3 +
pickle (a keyed table of pickled plain objects, one SELECT by key and pickle.loads per object; the
next object's key in the pickle).

Run by scripts/bench.sh in the benchmark environment (ZODB, persistent, transaction; halvek from
the release build on PYTHONPATH). Writes its figures as a benchmark JSON file that
bench/summary.py reads beside the C++ ones.
Usage: python bench_fetch.py OUT.json
"""
import json
import os
import pickle
import sqlite3
import statistics
import sys
import tempfile
import time

import transaction
import ZODB
import ZODB.FileStorage

import halvek
from bench_memo import PersistentRow, Row, fill
from bench_workspace import in_process, run

OBJECTS = 100000
# reader processes per system; the first warms the OS cache and is not counted
READERS = 3


class PlainRow:
    def __init__(self, i, next_key):
        fill(self, i)
        self.next = next_key


class Head:
    pass


Head = halvek._wrap_memo_type(Head, singleton=True)


def chain(make):
    """OBJECTS new objects of make(i), each referring to the next by its member next."""
    rows, following = [], None
    for i in reversed(range(OBJECTS)):
        row = make(i)
        row.next = following
        rows.append(row)
        following = row
    rows.reverse()
    return rows


def write_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    rows = chain(Row)
    # the store keeps what its root reaches, as ZODB's does
    Head().first = rows[0]
    ids = [halvek.uuid(row) for row in rows]
    halvek.commit()
    halvek.close()
    return ids


def write_zodb(root):
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs")))
    connection = db.open()
    rows = chain(PersistentRow)
    connection.root()["first"] = rows[0]
    transaction.commit()
    oids = [row._p_oid.hex() for row in rows]
    connection.close()
    db.close()
    return oids


def write_sqlite(root):
    connection = sqlite3.connect(os.path.join(root, "data.db"))
    connection.execute("CREATE TABLE rows (id INTEGER PRIMARY KEY, value BLOB)")
    rows = [(i, pickle.dumps(PlainRow(i, i + 1 if i + 1 < OBJECTS else None), protocol=pickle.HIGHEST_PROTOCOL))
            for i in range(OBJECTS)]
    connection.executemany("INSERT INTO rows VALUES (?, ?)", rows)
    connection.commit()
    connection.close()
    return list(range(OBJECTS))


def timed_reads(get, keys, walk_get=None, follow=lambda row: row.next):
    """The time of get(key).a for every key, and of the walk from the first key's object along
    follow (walk_get reads the first one, get by default); both sums of a."""
    start = time.perf_counter_ns()
    total = 0
    for key in keys:
        total += get(key).a
    by_id = time.perf_counter_ns() - start
    start = time.perf_counter_ns()
    row, walked = (walk_get or get)(keys[0]), 0
    while row is not None:
        walked += row.a
        row = follow(row)
    walk = time.perf_counter_ns() - start
    return by_id, walk, total, walked


def read_halvek(root, ids):
    halvek._init(root, {"autocommit": False})
    halvek.open("px", "r")
    reads = timed_reads(halvek.fetch, ids)
    halvek.close()
    return reads


def read_zodb(root, oids):
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs"), read_only=True))
    connection = db.open()
    # the walk starts from a cold object cache, as the other systems' do
    walker = db.open()
    reads = timed_reads(connection.get, [bytes.fromhex(oid) for oid in oids], walker.get)
    walker.close()
    connection.close()
    db.close()
    return reads


def read_sqlite(root, keys):
    connection = sqlite3.connect("file:" + os.path.join(root, "data.db") + "?mode=ro", uri=True)
    select = "SELECT value FROM rows WHERE id = ?"
    execute, loads = connection.execute, pickle.loads

    def get(key):
        return loads(execute(select, (key,)).fetchone()[0])

    reads = timed_reads(get, keys, follow=lambda row: None if row.next is None else get(row.next))
    connection.close()
    return reads


WRITERS = {"halvek": write_halvek, "zodb": write_zodb, "sqlite3": write_sqlite}
READ = {"halvek": read_halvek, "zodb": read_zodb, "sqlite3": read_sqlite}


def child(mode, system, root):
    names = os.path.join(root, system + ".ids")
    if mode == "write":
        with open(names, "w") as f:
            json.dump(WRITERS[system](root), f)
        print(json.dumps(None))
        return
    with open(names) as f:
        names = json.load(f)
    by_id, walk, total, walked = READ[system](root, names)
    expected = OBJECTS * (OBJECTS - 1) // 2
    if total != expected or walked != expected:
        raise RuntimeError("%s read %d and walked %d, not %d" % (system, total, walked, expected))
    print(json.dumps([by_id, walk]))


def main(out):
    by_id, walk = {}, {}
    with tempfile.TemporaryDirectory() as root:
        for system in WRITERS:
            in_process(__file__, "write", system, root)
            reads = [in_process(__file__, "read", system, root) for _ in range(READERS)][1:]
            by_id[system + "_ns"] = statistics.median(r[0] for r in reads)
            walk[system + "_ns"] = statistics.median(r[1] for r in reads)
    benchmarks = [run("PY_WarmFetchById", {**by_id, "objects": OBJECTS}),
                  run("PY_WarmChainWalk", {**walk, "objects": OBJECTS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for name, figures in (("fetch by id + one int", by_id), ("chain walk", walk)):
        for system, ns in figures.items():
            print(f"warm {name} of {OBJECTS} objects, {system}: {ns / 1e6:.1f} ms ({ns / OBJECTS:.0f} ns per object)")


if __name__ == "__main__":
    if len(sys.argv) == 4:
        child(*sys.argv[1:])
    else:
        main(sys.argv[1])
