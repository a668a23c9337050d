"""Enums and the bytes of queries from Python, each figure beside its peer from the same run:
serialize(q) + deserialize(b) of a query of three tags against pickle.dumps + pickle.loads of a
tuple of the three strs; and Color.RED and hash(Color.RED) of an enum used in a writable prefix
against the same on a member of an enum.Enum. Each round runs every system in a fresh process;
rounds interleave the systems and the first warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_enum.py OUT.json
"""
import enum
import json
import pickle
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

BYTES_CALLS = 20000
ENUM_CALLS = 200000
ROUNDS = 3
TAGS = ("red", "green", "blue")


def per_call(loop, calls):
    start = time.perf_counter_ns()
    loop()
    return (time.perf_counter_ns() - start) / calls


def time_enum(color):
    """ns per color.RED and per hash(color.RED)."""
    def attribute():
        for _ in range(ENUM_CALLS):
            color.RED

    red = color.RED

    def hashed():
        for _ in range(ENUM_CALLS):
            hash(red)

    return {"attr": per_call(attribute, ENUM_CALLS), "hash": per_call(hashed, ENUM_CALLS)}


class Item:
    def __init__(self, n):
        self.n = n


def ops_halvek(root):
    Color = halvek._make_enum("Color", ["RED", "GREEN", "BLUE"])
    memo = halvek._wrap_memo_type(Item)
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    items = [memo(i) for i in range(100)]
    for item in items:
        halvek.tags(item).add(*TAGS)
    halvek.commit()
    q = halvek.find(memo, *TAGS)

    def loop():
        for _ in range(BYTES_CALLS):
            halvek.deserialize(halvek.serialize(q))

    if halvek.deserialize(halvek.serialize(q)).signature() != q.signature():
        raise RuntimeError("the restored query differs")
    figures = {"bytes": per_call(loop, BYTES_CALLS), **time_enum(Color)}
    halvek.close()
    return figures


def ops_plain(root):
    value = TAGS

    def loop():
        for _ in range(BYTES_CALLS):
            pickle.loads(pickle.dumps(value))

    Color = enum.Enum("Color", ["RED", "GREEN", "BLUE"])
    return {"bytes": per_call(loop, BYTES_CALLS), **time_enum(Color)}


SYSTEMS = {"halvek": ops_halvek, "plain": ops_plain}
# benchmark name, figure, the peer's counter
OPS = (("PY_QueryBytes", "bytes", "pickle_ns"), ("PY_EnumAttr", "attr", "enum_ns"),
       ("PY_EnumHash", "hash", "enum_ns"))


def main(out):
    runs = {system: [] for system in SYSTEMS}
    for _ in range(ROUNDS):
        for system in SYSTEMS:
            with tempfile.TemporaryDirectory() as root:
                runs[system].append(in_process(__file__, system, root, timeout=300))
    benchmarks = []
    for name, op, peer in OPS:
        ours = statistics.median(r[op] for r in runs["halvek"][1:])
        theirs = statistics.median(r[op] for r in runs["plain"][1:])
        benchmarks.append(run(name, {"halvek_ns": ours, peer: theirs}))
        print(f"{name}: halvek {ours:.1f} ns, peer {theirs:.1f} ns per call, ratio {ours / theirs:.2f}")
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
