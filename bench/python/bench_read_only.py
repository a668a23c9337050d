"""The read-only test of a mutation with no read-only section open anywhere: _in_read_only()
beside time.monotonic_ns(), both module functions called without arguments, timed the same way
(timeit's loop over a bound name, the best of several runs, the two interleaved).

Run by scripts/bench.sh (halvek from the release build on PYTHONPATH). Writes its figures as a
benchmark JSON file that bench/summary.py reads beside the C++ ones, and prints them.
Usage: python bench_read_only.py OUT.json
"""
import json
import sys
import time
import timeit

import halvek
from bench_workspace import run

CALLS = 2000000
REPEATS = 7


def per_call_ns(call):
    timer = timeit.Timer("call()", globals={"call": call})
    return min(timer.repeat(repeat=1, number=CALLS)) * 1e9 / CALLS


def main(out):
    assert not halvek._in_read_only()
    ours, theirs = [], []
    for _ in range(REPEATS):
        ours.append(per_call_ns(halvek._in_read_only))
        theirs.append(per_call_ns(time.monotonic_ns))
    figures = {"halvek_ns": min(ours), "monotonic_ns": min(theirs)}
    with open(out, "w") as f:
        json.dump({"benchmarks": [run("PY_InReadOnlyNoSection", figures)]}, f, indent=1)
    print("_in_read_only() with no section open: %.1f ns; time.monotonic_ns(): %.1f ns; ratio %.2f (target 1.5)"
          % (figures["halvek_ns"], figures["monotonic_ns"], figures["halvek_ns"] / figures["monotonic_ns"]))


if __name__ == "__main__":
    main(sys.argv[1])
