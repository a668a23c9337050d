"""Reads through the views of an immutable record from Python, each beside its peer in the same
process: an attribute of an embedded child (its view held, warm) against the same member of a
mutable memo object and of a plain instance; view[k] of an embedded dict of 100 str keys against
a Python dict; x in an embedded set of the same 100 strs (a scan in layout order) against a
Python set; and load(root) of 10^4 mutable memo objects, each with a list and a dict member,
against copy.deepcopy of the same graph of plain instances. Each round is a fresh process; the first warms
the caches and is not counted. Figures are per read (per load for the graph).

Run by scripts/bench.sh in the benchmark environment (halvek from the release build on
PYTHONPATH). Writes its figures as a benchmark JSON file that bench/summary.py reads beside the
C++ ones.
Usage: python bench_embedded.py OUT.json
"""
import copy
import json
import random
import statistics
import sys
import tempfile
import time

import halvek
from bench_workspace import in_process, run

READS = 200000
KEYS = 100
NODES = 10000
LOADS = 3
ROUNDS = 6


class Part:
    def __init__(self, x):
        self.x = x


class Whole:
    def __init__(self, part, d, s):
        self.part = part
        self.d = d
        self.s = s


class Row:
    def __init__(self, x):
        self.x = x


class Node:
    pass


class PlainRow:
    def __init__(self, x):
        self.x = x


class PlainNode:
    pass


Part = halvek._wrap_memo_type(Part, immutable=True)
Whole = halvek._wrap_memo_type(Whole, immutable=True)
Row = halvek._wrap_memo_type(Row)
Node = halvek._wrap_memo_type(Node)


def timed(loop, *args):
    start = time.perf_counter_ns()
    loop(*args)
    return time.perf_counter_ns() - start


def read_x(o):
    for _ in range(READS):
        o.x


def lookups(d, keys):
    for k in keys:
        d[k]


def contains(s, items):
    for x in items:
        x in s


def graph(node_type, root_type):
    root = root_type()
    nodes = []
    for i in range(NODES):
        node = node_type()
        node.items = [i, str(i)]
        node.map = {"i": i, "s": str(i)}
        nodes.append(node)
    root.nodes = nodes
    return root


def loads(load, root):
    for _ in range(LOADS):
        load(root)


def one_round(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("px")
    keys = ["k%d" % i for i in range(KEYS)]
    plain_dict = {k: i for i, k in enumerate(keys)}
    plain_set = set(keys)
    whole = Whole(Part(7), plain_dict, plain_set)
    halvek.uuid(whole)
    row = Row(7)
    stored_root = graph(Node, Node)
    halvek.commit()
    child, view_dict, view_set = whole.part, whole.d, whole.s
    if type(view_dict).__name__ != "EmbeddedDict" or type(view_set).__name__ != "EmbeddedSet":
        raise RuntimeError("the members are not views")
    probe_keys = [random.choice(keys) for _ in range(READS)]
    probe_items = [random.choice(keys) for _ in range(READS)]
    loaded = halvek.load(stored_root)
    if len(loaded["nodes"]) != NODES or loaded["nodes"][5] != {"items": [5, "5"], "map": {"i": 5, "s": "5"}}:
        raise RuntimeError("load gives another graph")
    figures = {"child": timed(read_x, child), "memo": timed(read_x, row), "plain": timed(read_x, PlainRow(7)),
               "view_get": timed(lookups, view_dict, probe_keys), "dict_get": timed(lookups, plain_dict, probe_keys),
               "view_in": timed(contains, view_set, probe_items), "set_in": timed(contains, plain_set, probe_items),
               "load": timed(loads, halvek.load, stored_root),
               "deepcopy": timed(loads, copy.deepcopy, graph(PlainNode, PlainNode))}
    halvek.close()
    return figures


def main(out):
    rounds = []
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory() as root:
            rounds.append(in_process(__file__, "round", root, timeout=300))
    per = {key: LOADS if key in ("load", "deepcopy") else READS for key in rounds[0]}
    median = {key: statistics.median(r[key] for r in rounds[1:]) / per[key] for key in rounds[0]}
    rows = [("PY_EmbeddedChildAttr", {"halvek_ns": median["child"], "memo_ns": median["memo"],
                                      "plain_ns": median["plain"]}),
            ("PY_EmbeddedDictGet", {"halvek_ns": median["view_get"], "dict_ns": median["dict_get"], "keys": KEYS}),
            ("PY_EmbeddedSetContains", {"halvek_ns": median["view_in"], "set_ns": median["set_in"], "items": KEYS}),
            ("PY_LoadGraph", {"halvek_ns": median["load"], "deepcopy_ns": median["deepcopy"], "objects": NODES})]
    with open(out, "w") as f:
        json.dump({"benchmarks": [run(name, counters) for name, counters in rows]}, f, indent=1)
    for name, counters in rows:
        print(name + ": " + ", ".join("%s %.1f" % item for item in counters.items()))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "round":
        print(json.dumps(one_round(sys.argv[2])))
    else:
        main(sys.argv[1])
