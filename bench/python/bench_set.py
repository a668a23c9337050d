"""The stored Set from Python, each figure beside its peer from the same run: s.add(x) of 10^6
distinct strs into an empty Set (committed after, not timed) and into a plain set; `x in s` for
random items of it, half present and half absent; and a.isdisjoint(b) of two Sets of 10^5 strs
each (made and committed first, not timed; disjoint, so every item is looked at) against
set.isdisjoint of plain sets of the same strs. Each round runs every system in a fresh process;
rounds interleave the systems and the first warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_set.py OUT.json
"""
import json
import random
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

ITEMS = 1000000
LOOKUPS = 200000
DISJOINT_ITEMS = 100000
DISJOINT_CALLS = 5
ROUNDS = 2


def timed(loop):
    start = time.perf_counter_ns()
    loop()
    return time.perf_counter_ns() - start


def words(prefix, count):
    return ["%s%07d" % (prefix, i) for i in range(count)]


def add_and_contains(items, added, probes, commit):
    """ns per call of items.add(x) for every x of added, into the empty set, and, after commit(),
    of `x in items` for every probe; and how many probes it found."""
    def add():
        put = items.add
        for x in added:
            put(x)

    found = [0]

    def contains():
        n = 0
        for probe in probes:
            if probe in items:
                n += 1
        found[0] = n

    figures = {"add": timed(add) / len(added)}
    commit()
    figures["contains"] = timed(contains) / len(probes)
    return figures, found[0]


def interleaved(script, systems, rounds):
    """The figures of every round of each system, each run in a fresh process."""
    runs = {system: [] for system in systems}
    for _ in range(rounds):
        for system in systems:
            with tempfile.TemporaryDirectory() as root:
                runs[system].append(in_process(script, system, root, timeout=300))
    return runs


def time_ops(items, commit):
    """ns per item of add and `in` on `items`, an empty Set or plain set."""
    added = words("k", ITEMS)
    rng = random.Random(7)
    probes = [rng.choice(added) if rng.random() < 0.5 else "absent%d" % i for i in range(LOOKUPS)]
    present = set(added)
    expected = sum(probe in present for probe in probes)
    figures, found = add_and_contains(items, added, probes, commit)
    if len(items) != ITEMS or found != expected:
        raise RuntimeError("the set holds %d items and found %d probes, not %d and %d"
                           % (len(items), found, ITEMS, expected))
    return figures


def time_disjoint(left, right):
    """ns per isdisjoint call on two sets with no item in common."""
    outcomes = []

    def loop():
        for _ in range(DISJOINT_CALLS):
            outcomes.append(left.isdisjoint(right))

    elapsed = timed(loop) / DISJOINT_CALLS
    if outcomes != [True] * DISJOINT_CALLS:
        raise RuntimeError("isdisjoint said %s" % outcomes)
    return elapsed


def ops_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    figures = time_ops(halvek.set(), halvek.commit)
    left, right = halvek.set(words("a", DISJOINT_ITEMS)), halvek.set(words("b", DISJOINT_ITEMS))
    halvek.commit()
    figures["isdisjoint"] = time_disjoint(left, right)
    halvek.close()
    return figures


def ops_plain(root):
    figures = time_ops(set(), lambda: None)
    figures["isdisjoint"] = time_disjoint(set(words("a", DISJOINT_ITEMS)), set(words("b", DISJOINT_ITEMS)))
    return figures


SYSTEMS = {"halvek": ops_halvek, "set": ops_plain}
OPS = ("add", "contains", "isdisjoint")


def main(out):
    runs = interleaved(__file__, SYSTEMS, ROUNDS)
    benchmarks = []
    for op in OPS:
        ours = statistics.median(r[op] for r in runs["halvek"][1:])
        theirs = statistics.median(r[op] for r in runs["set"][1:])
        items = DISJOINT_ITEMS if op == "isdisjoint" else ITEMS
        benchmarks.append(run("PY_Set_" + op, {"halvek_ns": ours, "set_ns": theirs, "items": items}))
        unit = "per call" if op == "isdisjoint" else "per item"
        print(f"PY_Set_{op}: halvek {ours:.1f} ns, set {theirs:.1f} ns {unit}, ratio {ours / theirs:.2f}")
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
