"""Access control from Python, each figure beside its unguarded peer from the same run: (a) the
read of an int field of a stored, cached memo object of a protect_fields class by an account
with read right, against the same read of a class without protected fields; (b) all results of
find(T) over 10^4 access-controlled objects in two tags of half each, under a data filter of one
tag, against find(T, tag) of the same objects in a class without access control.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_access.py OUT.json
"""
import contextvars
import json
import sys
import tempfile
import time

import halvek
from bench_memo import read_loop
from bench_workspace import run

OBJECTS = 10000
ACCOUNT = 1


class Guarded:
    def __init__(self, a=0):
        self.a = a


class Open:
    def __init__(self, a=0):
        self.a = a


class Doc:
    def __init__(self, x=0):
        self.x = x


class PlainDoc:
    def __init__(self, x=0):
        self.x = x


Guarded = halvek._wrap_memo_type(Guarded, protect_fields=True)
Open = halvek._wrap_memo_type(Open)
Doc = halvek._wrap_memo_type(Doc, access_control=True)
PlainDoc = halvek._wrap_memo_type(PlainDoc)


def find_loop(run_query):
    run_query()
    best = None
    for _ in range(5):
        start = time.perf_counter_ns()
        run_query()
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main(out):
    account = contextvars.ContextVar("account")
    predicate = contextvars.ContextVar("predicate")
    with tempfile.TemporaryDirectory() as root:
        halvek._init(root, {"autocommit": False})
        halvek.open("pa")
        halvek._init_data_masking(account)
        halvek._init_data_filter(predicate)
        halvek.set_field_access(Guarded, ACCOUNT, ["CREATE", "READ"], "a")
        account.set(ACCOUNT)
        guarded, unguarded = Guarded(7), Open(7)
        for i in range(OBJECTS):
            halvek.tags(Doc(i)).add("a" if i % 2 else "b")
            halvek.tags(PlainDoc(i)).add("a" if i % 2 else "b")
        halvek.commit()
        predicate.set(halvek.predicate(Doc, "a"))
        read_loop(guarded)
        masked = min(read_loop(guarded) for _ in range(3))
        plain = min(read_loop(unguarded) for _ in range(3))
        filtered = find_loop(lambda: [d.x for d in halvek.find(Doc)])
        tagged = find_loop(lambda: [d.x for d in halvek.find(PlainDoc, "a")])
        halvek.close()
    benchmarks = [run("PY_MaskedRead", {"halvek_ns": masked, "unmasked_ns": plain}),
                  run("PY_FilteredFind", {"halvek_ns": filtered, "unfiltered_ns": tagged, "objects": OBJECTS})]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    print(f"masked read: {masked:.1f} ns vs unmasked {plain:.1f} ns, ratio {masked / plain:.2f}")
    print(f"find(T) under a filter: {filtered / 1e6:.2f} ms vs find(T, tag) {tagged / 1e6:.2f} ms, "
          f"ratio {filtered / tagged:.2f}")


if __name__ == "__main__":
    main(sys.argv[1])
