"""Inspection calls on one stored, cached memo object from Python, each beside the built-in that
answers the like question of a plain object: getrefcount against sys.getrefcount, get_address
against id, hash against hash.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_inspection.py OUT.json
"""
import json
import sys
import tempfile
import time

import halvek
from bench_workspace import run

CALLS = 200000


class Row:
    def __init__(self, i):
        self.a = i


Row = halvek._wrap_memo_type(Row)


class PlainRow:
    def __init__(self, i):
        self.a = i


def per_call(call, obj):
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        call(obj)
    return (time.perf_counter_ns() - start) / CALLS


def best(call, obj):
    per_call(call, obj)
    return min(per_call(call, obj) for _ in range(3))


def main(out):
    with tempfile.TemporaryDirectory() as root:
        halvek._init(root, {"autocommit": False})
        halvek.open("px")
        stored, held = Row(1), Row(2)
        # one reference and one tag, so that the counts are read from the record
        held.r = stored
        halvek.tags(stored).add("t")
        halvek.commit()
        plain = PlainRow(1)
        benchmarks = [
            run("PY_InspectGetRefCount", {"halvek_ns": best(halvek.getrefcount, stored),
                                          "sys_getrefcount_ns": best(sys.getrefcount, plain)}),
            run("PY_InspectGetAddress", {"halvek_ns": best(halvek.get_address, stored), "id_ns": best(id, plain)}),
            run("PY_InspectHash", {"halvek_ns": best(halvek.hash, stored), "hash_ns": best(hash, plain)}),
        ]
        halvek.close()
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for bench in benchmarks:
        peer = next(k for k in bench if k.endswith("_ns") and k != "halvek_ns")
        print(f"{bench['name']}: {bench['halvek_ns']:.1f} ns vs {peer[:-3]} {bench[peer]:.1f} ns")


if __name__ == "__main__":
    main(sys.argv[1])
