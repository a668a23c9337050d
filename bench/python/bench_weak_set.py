"""The stored WeakSet from Python, each figure beside weakref.WeakSet from the same run: w.add(o)
of 10^5 objects into an empty set (stored memo objects made and committed first, the set
committed after, neither timed; plain instances on the other side), `o in w` for as many random
objects, half of them held and half not, and len(w) of the full set, per call (reported, no
target). Each round runs every system in a fresh process; rounds interleave the systems and the
first warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_weak_set.py OUT.json
"""
import json
import random
import statistics
import sys
import weakref

import halvek
from bench_set import add_and_contains, interleaved, timed
from bench_workspace import run

ITEMS = 100000
LOOKUPS = 100000
LENS = 20
ROUNDS = 3


class Target:
    def __init__(self, n):
        self.n = n


MemoTarget = halvek._wrap_memo_type(Target)


def time_ops(items, held, others, commit):
    """ns per call of add, `in` and len on `items`, an empty weak set of either kind."""
    rng = random.Random(7)
    probes = [rng.choice(held) if rng.random() < 0.5 else rng.choice(others) for _ in range(LOOKUPS)]
    expected = sum(probe.n < ITEMS for probe in probes)
    figures, found = add_and_contains(items, held, probes, commit)
    sizes = []

    def size():
        for _ in range(LENS):
            sizes.append(len(items))

    figures["len"] = timed(size) / LENS
    if sizes != [ITEMS] * LENS or found != expected:
        raise RuntimeError("the set held %s items and found %d probes, not %d and %d"
                           % (sorted(set(sizes)), found, ITEMS, expected))
    return figures


def ops_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    held = [MemoTarget(i) for i in range(ITEMS)]
    others = [MemoTarget(ITEMS + i) for i in range(ITEMS)]
    items = halvek.weak_set()
    halvek.commit()
    figures = time_ops(items, held, others, halvek.commit)
    halvek.close()
    return figures


def ops_weakref(root):
    held = [Target(i) for i in range(ITEMS)]
    others = [Target(ITEMS + i) for i in range(ITEMS)]
    return time_ops(weakref.WeakSet(), held, others, lambda: None)


SYSTEMS = {"halvek": ops_halvek, "weakref": ops_weakref}
OPS = ("add", "contains", "len")


def main(out):
    runs = interleaved(__file__, SYSTEMS, ROUNDS)
    benchmarks = []
    for op in OPS:
        ours = statistics.median(r[op] for r in runs["halvek"][1:])
        theirs = statistics.median(r[op] for r in runs["weakref"][1:])
        benchmarks.append(run("PY_WeakSet_" + op, {"halvek_ns": ours, "weakref_ns": theirs, "items": ITEMS}))
        print(f"PY_WeakSet_{op}: halvek {ours:.1f} ns, weakref {theirs:.1f} ns per call, ratio {ours / theirs:.2f}")
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
