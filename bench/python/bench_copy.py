"""Copy throughput: copy_prefix of a prefix of about 100 MiB of committed data, beside
shutil.copyfile of the same prefix file and sqlite3's Connection.backup of a database of the same
data (blobs of the same size, one row each). All sources are in the OS cache (each copy runs once
before the timed runs); each timed run writes a new file, the median of RUNS counts.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_copy.py OUT.json
"""
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

BLOB = 64 * 1024
BLOBS = 1600
RUNS = 3


class Blob:
    def __init__(self, data):
        self.data = data


Blob = halvek._wrap_memo_type(Blob)


def blob(i):
    return i.to_bytes(8, "little") * (BLOB // 8)


def write_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    for i in range(BLOBS):
        # tagged, so that the commit keeps it
        halvek.tags(Blob(blob(i))).add("blob")
    halvek.commit()
    halvek.close()


def write_sqlite(path):
    connection = sqlite3.connect(path)
    connection.execute("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB)")
    connection.executemany("INSERT INTO blobs VALUES (?, ?)", ((i, blob(i)) for i in range(BLOBS)))
    connection.commit()
    connection.close()


def timed(copy, output):
    """The median time of copy(output) over RUNS runs after an untimed one, each into a new file."""
    times = []
    for i in range(RUNS + 1):
        if os.path.exists(output):
            os.remove(output)
        start = time.perf_counter_ns()
        copy(output)
        times.append(time.perf_counter_ns() - start)
    os.remove(output)
    return statistics.median(times[1:])


def copy_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px", "r")
    ns = timed(lambda output: halvek.copy_prefix(output), os.path.join(root, "copy.hvk"))
    halvek.close()
    return ns


def sqlite_backup(source, output):
    destination = sqlite3.connect(output)
    source.backup(destination)
    destination.close()


def child(root):
    """The three copies, timed in one new process; the sizes of their sources."""
    write_halvek(root)
    database = os.path.join(root, "data.db")
    write_sqlite(database)
    prefix_file = os.path.join(root, "px.hvk")
    figures = {"halvek_ns": copy_halvek(root),
               "copyfile_ns": timed(lambda output: shutil.copyfile(prefix_file, output), os.path.join(root, "copy.bin"))}
    source = sqlite3.connect(database)
    figures["sqlite3_backup_ns"] = timed(lambda output: sqlite_backup(source, output), os.path.join(root, "copy.db"))
    source.close()
    figures["prefix_bytes"] = os.path.getsize(prefix_file)
    figures["sqlite3_bytes"] = os.path.getsize(database)
    print(json.dumps(figures))


def main(out):
    with tempfile.TemporaryDirectory() as root:
        figures = in_process(__file__, root)
    with open(out, "w") as f:
        json.dump({"benchmarks": [run("PY_CopyPrefix", figures)]}, f, indent=1)
    for name in ("halvek_ns", "copyfile_ns", "sqlite3_backup_ns"):
        print(f"copy of {figures['prefix_bytes'] / 2**20:.0f} MiB, {name[:-3]}: {figures[name] / 1e6:.1f} ms")


if __name__ == "__main__":
    if len(sys.argv) == 2 and os.path.isdir(sys.argv[1]):
        child(sys.argv[1])
    else:
        main(sys.argv[1])
