"""weak_proxy(o) from Python, beside weakref.proxy(o) from the same run: in a fresh process per
round and system, 10^5 calls on one object, each proxy let go before the next call (so both
sides make and free one proxy per call): halvek.weak_proxy of a stored memo object against
weakref.proxy of a plain Python instance. Rounds interleave the systems; the first round warms
the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_weak_proxy.py OUT.json
"""
import json
import statistics
import sys
import tempfile
import time
import weakref

import halvek
from bench_workspace import in_process, run

CALLS = 100000
ROUNDS = 6


class Target:
    def __init__(self):
        self.n = 1


MemoTarget = halvek._wrap_memo_type(Target)


def timed(make, target):
    start = time.perf_counter_ns()
    for _ in range(CALLS):
        make(target)
    return time.perf_counter_ns() - start


def proxy_halvek(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    target = MemoTarget()
    halvek.commit()
    elapsed = timed(halvek.weak_proxy, target)
    made = type(halvek.weak_proxy(target)).__name__
    halvek.close()
    return elapsed, made


def proxy_weakref(root):
    target = Target()
    elapsed = timed(weakref.proxy, target)
    return elapsed, type(weakref.proxy(target)).__name__


SYSTEMS = {"halvek": proxy_halvek, "weakref": proxy_weakref}
MADE = {"halvek": "WeakProxy", "weakref": "ProxyType"}


def main(out):
    times = {system: [] for system in SYSTEMS}
    for _ in range(ROUNDS):
        for system in SYSTEMS:
            with tempfile.TemporaryDirectory() as root:
                elapsed, made = in_process(__file__, system, root, timeout=120)
            if made != MADE[system]:
                raise RuntimeError("%s made a %s" % (system, made))
            times[system].append(elapsed / CALLS)
    medians = {system: statistics.median(runs[1:]) for system, runs in times.items()}
    benchmarks = [run("PY_WeakProxy", {"halvek_ns": medians["halvek"], "weakref_ns": medians["weakref"],
                                       "calls": CALLS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    print(f"PY_WeakProxy: halvek {medians['halvek']:.1f} ns, weakref {medians['weakref']:.1f} ns, "
          f"ratio {medians['halvek'] / medians['weakref']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(SYSTEMS[sys.argv[1]](sys.argv[2])))
    else:
        main(sys.argv[1])
