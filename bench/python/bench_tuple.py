"""Reads of a persistent Tuple from Python, beside Python's own tuple of the same items in the same
process: a Tuple of 10^5 ints (built and committed first, not timed), then t[i] at 10^5 random
indexes and one pass of iteration, the same loops over the plain tuple. Each round is a fresh
process and runs the loops of both in turn; the first round warms the caches and is not counted.
Figures are per item.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_tuple.py OUT.json
"""
import json
import random
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

ITEMS = 100000
ROUNDS = 6


def get_items(t, indexes):
    start = time.perf_counter_ns()
    for i in indexes:
        t[i]
    return time.perf_counter_ns() - start


def iterate(t):
    start = time.perf_counter_ns()
    for _ in t:
        pass
    return time.perf_counter_ns() - start


def one_round(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    plain = tuple(range(ITEMS))
    stored = halvek.tuple(plain)
    halvek.commit()
    indexes = [random.randrange(ITEMS) for _ in range(ITEMS)]
    figures = {"get_halvek": get_items(stored, indexes), "get_tuple": get_items(plain, indexes),
               "iterate_halvek": iterate(stored), "iterate_tuple": iterate(plain)}
    if list(stored) != list(plain):
        raise RuntimeError("the Tuple reads other items")
    halvek.close()
    return figures


def main(out):
    rounds = []
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory() as root:
            rounds.append(in_process(__file__, "round", root, timeout=120))
    median = {key: statistics.median(r[key] for r in rounds[1:]) / ITEMS for key in rounds[0]}
    benchmarks = [run("PY_TupleGetItem", {"halvek_ns": median["get_halvek"], "tuple_ns": median["get_tuple"],
                                          "items": ITEMS}),
                  run("PY_TupleIterate", {"halvek_ns": median["iterate_halvek"], "tuple_ns": median["iterate_tuple"],
                                          "items": ITEMS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for name, key in (("PY_TupleGetItem", "get"), ("PY_TupleIterate", "iterate")):
        ours, theirs = median[key + "_halvek"], median[key + "_tuple"]
        print(f"{name}: halvek {ours:.1f} ns, tuple {theirs:.1f} ns per item, ratio {ours / theirs:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "round":
        print(json.dumps(one_round(sys.argv[2])))
    else:
        main(sys.argv[1])
