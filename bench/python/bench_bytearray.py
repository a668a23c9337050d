"""The persistent ByteArray from Python, beside Python's own bytearray in the same process on the
same bytes and loops: b[i] at 10^5 random indexes of a ByteArray of 10^5 bytes, 10^5 append()
calls onto an empty one, and upper() of 10^4 bytes (a bytes copy of the content and a new
persistent ByteArray per call). Each round is a fresh process that times both, in an order that
alternates between rounds; the first round warms the caches and is not counted.

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_bytearray.py OUT.json
"""
import json
import random
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

SIZE = 100000
UPPER_SIZE = 10000
UPPER_CALLS = 200
ROUNDS = 6


def time_ns(loop, *args):
    start = time.perf_counter_ns()
    loop(*args)
    return time.perf_counter_ns() - start


def read_loop(b, indexes):
    for i in indexes:
        b[i]


def append_loop(b, count):
    append = b.append
    for i in range(count):
        append(i & 255)


def upper_loop(b, calls):
    for _ in range(calls):
        b.upper()


def measure(root, halvek_first):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    rnd = random.Random(7)
    content = bytes(rnd.randrange(256) for _ in range(SIZE))
    indexes = [rnd.randrange(SIZE) for _ in range(SIZE)]
    text = (b"halvek bytes " * UPPER_SIZE)[:UPPER_SIZE]
    make = {"halvek": halvek.bytearray, "plain": bytearray}
    order = ["halvek", "plain"] if halvek_first else ["plain", "halvek"]
    figures = {}
    for system in order:
        source = make[system](content)
        figures["read_" + system] = time_ns(read_loop, source, indexes) / SIZE
        grown = make[system](b"")
        figures["append_" + system] = time_ns(append_loop, grown, SIZE) / SIZE
        if len(grown) != SIZE or grown[SIZE - 1] != (SIZE - 1) & 255:
            raise RuntimeError("%s appended %d bytes" % (system, len(grown)))
        figures["upper_" + system] = time_ns(upper_loop, make[system](text), UPPER_CALLS) / UPPER_CALLS
    halvek.close()
    return figures


def main(out):
    rounds = []
    for n in range(ROUNDS):
        with tempfile.TemporaryDirectory() as root:
            rounds.append(in_process(__file__, root, str(n % 2), timeout=300))
    median = {key: statistics.median(r[key] for r in rounds[1:]) for key in rounds[0]}
    benchmarks = [
        run("PY_ByteArray" + name, {"halvek_ns": median[key + "_halvek"], "bytearray_ns": median[key + "_plain"],
                                    "size": size})
        for name, key, size in [("Read", "read", SIZE), ("Append", "append", SIZE), ("Upper", "upper", UPPER_SIZE)]]
    with open(out, "w") as f:
        json.dump({"benchmarks": benchmarks}, f, indent=1)
    for bench in benchmarks:
        print(f"{bench['name']}: halvek {bench['halvek_ns']:.1f} ns, bytearray {bench['bytearray_ns']:.1f} ns, "
              f"ratio {bench['halvek_ns'] / bench['bytearray_ns']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps(measure(sys.argv[1], sys.argv[2] == "1")))
    else:
        main(sys.argv[1])
