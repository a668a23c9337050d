"""The store's lifecycle from Python, each figure beside its peers from the same run: opening an
existing prefix and closing it in a fresh process, against ZODB (FileStorage) and sqlite3 over
files of the same size; and a commit with nothing changed, against ZODB's transaction.commit().

Run by scripts/bench.sh in the benchmark environment (ZODB, transaction and fasteners; halvek
from the release build on PYTHONPATH). Writes its figures as a benchmark JSON file that
bench/summary.py reads beside the C++ ones.
Usage: python bench_workspace.py OUT.json
"""
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import transaction
import ZODB
import ZODB.FileStorage

import halvek

# fresh processes per system, and commits per timed loop
PROCESSES = 15
COMMITS = 20000

# Run in a fresh process: each system's modules are imported before the clock starts (halvek's
# lock library too, which its first read-write open would import), then one open and close.
OPEN_CLOSE = {
    "halvek": """
import fasteners, halvek
start = time.perf_counter_ns()
halvek.open("px")
halvek.close()
""",
    "zodb": """
import ZODB, ZODB.FileStorage
start = time.perf_counter_ns()
db = ZODB.DB(ZODB.FileStorage.FileStorage("data.fs"))
db.close()
""",
    "sqlite3": """
import sqlite3
start = time.perf_counter_ns()
connection = sqlite3.connect("data.db")
connection.execute("SELECT length(value) FROM data").fetchall()
connection.close()
""",
}


def make_files(root):
    """A prefix, and a ZODB and a sqlite3 file holding bytes of about the prefix's size."""
    halvek._init(root)
    halvek.open("px")
    halvek.commit()
    halvek.close()
    size = os.path.getsize(os.path.join(root, "px.hvk"))
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs")))
    connection = db.open()
    connection.root()["data"] = os.urandom(size)
    transaction.commit()
    connection.close()
    db.close()
    with sqlite3.connect(os.path.join(root, "data.db")) as connection:
        connection.execute("CREATE TABLE data (value BLOB)")
        connection.execute("INSERT INTO data VALUES (?)", (os.urandom(size),))
    return {"halvek_bytes": size, "zodb_bytes": os.path.getsize(os.path.join(root, "data.fs")),
            "sqlite3_bytes": os.path.getsize(os.path.join(root, "data.db"))}


def open_close_ns(root, system):
    """The median over fresh processes of one open and close."""
    code = "import time\n" + OPEN_CLOSE[system] + "print(time.perf_counter_ns() - start)\n"
    times = []
    for _ in range(PROCESSES):
        done = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(system + " open failed: " + done.stderr)
        times.append(int(done.stdout))
    return statistics.median(times)


def per_commit_ns(commit):
    commit()
    start = time.perf_counter_ns()
    for _ in range(COMMITS):
        commit()
    return (time.perf_counter_ns() - start) / COMMITS


def commit_nothing(root):
    halvek._init(root)
    halvek.open("px")
    ours = per_commit_ns(halvek.commit)
    halvek.close()
    db = ZODB.DB(ZODB.FileStorage.FileStorage(os.path.join(root, "data.fs")))
    connection = db.open()
    connection.root()
    theirs = per_commit_ns(transaction.commit)
    connection.close()
    db.close()
    return {"halvek_ns": ours, "zodb_ns": theirs}


def in_process(script, *args, timeout=600):
    """Runs the benchmark script with the arguments in a new process; the JSON of its last line."""
    done = subprocess.run([sys.executable, os.path.abspath(script), *args], capture_output=True, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(" ".join(args) + " failed: " + done.stderr)
    return json.loads(done.stdout.splitlines()[-1])


def run(name, counters):
    return {"name": name, "run_type": "iteration", "iterations": 1, "real_time": counters["halvek_ns"],
            "time_unit": "ns", **counters}


def main(out):
    with tempfile.TemporaryDirectory() as root:
        sizes = make_files(root)
        opens = {system + "_ns": open_close_ns(root, system) for system in OPEN_CLOSE}
        commits = commit_nothing(root)
    benchmarks = [run("PY_OpenClose", {**opens, **sizes}), run("PY_CommitNothing", commits)]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
