"""Members set, replaced and deleted many times: immutable members replaced in a row, the space
of replaced values given back, and a seeded model of every member kind checked after
clear_cache(), after a reopen and in another process. Each test runs in fresh interpreters over
its own root folder (one workspace per process); the memo types come from churn_model."""
import os
import textwrap

import pytest

from fresh import FreshProcess, run_fresh

PRELUDE = """
import churn_model as cm
root_dir = {root!r}
halvek._init(root_dir, {{"autocommit": False}})
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_an_immutable_member_replaced_in_a_row_reads_back(tmp_path):
    # the records of a few hundred small objects in a row lie across page ends too
    fresh("""
        halvek.open("px")
        root = cm.Root()
        makers = {"ints": lambda i: cm.Pt(i, i, i), "strs": lambda i: cm.Pt(i, "s%d" % i, "t" * (i % 5)),
                  "tuples": lambda i: cm.Pt(i, "s", (i, "t", b"b"))}
        def same(got, made):
            return cm.fields(got) == cm.fields(made)
        for name, make in makers.items():
            for i in range(400):
                setattr(root, name, make(i))
                assert same(getattr(root, name), make(i)), (name, i)
        halvek.commit()
        halvek.clear_cache()
        for name, make in makers.items():
            assert same(getattr(root, name), make(399)), name
        halvek.close()
        """, tmp_path)


WRITER = """
import random
def value(i):
    return random.Random(i).randbytes(2048)
def size():
    return sum(os.path.getsize(os.path.join(folder, f)) for folder, _, files in os.walk(root_dir) for f in files)
halvek.open("px")
root = cm.Root()
for i in range(10000):
    root.m = value(i)
    if i % 500 == 499:
        halvek.commit()
        print(i, size(), flush=True)
        assert input() == "next"
halvek.close()
"""

READER = """
import random
halvek.open("px", "r")
for line in iter(sys.stdin.readline, ""):
    i = int(line)
    halvek.refresh()
    assert cm.Root().m == random.Random(i).randbytes(2048), i
    print("ok", flush=True)
halvek.close()
"""


def test_a_value_replaced_many_times_keeps_the_file_small(tmp_path):
    writer = FreshProcess(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(WRITER), tmp_path)
    i, first = map(int, writer.line().split())
    reader = FreshProcess(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(READER), tmp_path)
    sizes = [first]
    while True:
        reader.send(str(i))
        assert reader.line() == "ok"
        writer.send("next")
        if i == 9999:
            break
        i, size = map(int, writer.line().split())
        sizes.append(size)
    writer.finish()
    reader.finish()
    # the file holds every commit's new pages: a few for each, not the 500 values in between
    assert sizes[-1] <= 4 * first, sizes


CHURN_PRELUDE = PRELUDE + """
seed = {seed}
ops, states = cm.operations(seed)
"""

CHURN_WRITER = """
def check(where):
    cm.check(root, states[commits - 1], seed, where + " after commit %d" % commits)
    # the objects of the state just checked, which is the live one
    return {n: getattr(root, "o%d" % n) for n in states[commits - 1]}
halvek.open("px")
root = cm.Root()
objects, commits = {}, 0
for op in ops:
    if op[0] == "create":
        obj = objects[op[1]] = cm.Item()
        for name, value in op[2].items():
            setattr(obj, name, cm.stored(value, objects))
        setattr(root, "o%d" % op[1], obj)
        del obj
    elif op[0] == "write":
        setattr(objects[op[1]], op[2], cm.stored(op[3], objects))
    elif op[0] == "unset":
        delattr(objects[op[1]], op[2])
    elif op[0] == "delete":
        delattr(root, "o%d" % op[1])
        halvek.delete(objects.pop(op[1]))
    elif op[0] == "commit":
        halvek.commit()
        commits += 1
        check("in the writer's cache")
        if commits % 6 == 0:
            # nothing but the root held: every object and member comes from the file
            objects.clear()
            halvek.clear_cache()
            objects = check("clear_cache")
    else:
        objects.clear()
        halvek.close()
        halvek.open("px")
        root = cm.Root()
        objects = check("reopen")
objects.clear()
halvek.clear_cache()
check("clear_cache at the end")
halvek.close()
"""

CHURN_READER = """
halvek.open("px", "r")
cm.check(cm.Root(), states[-1], seed, "another process")
halvek.close()
"""


@pytest.mark.parametrize("seed", [int(os.environ.get("HALVEK_CHURN_SEED", 0))] if os.environ.get("HALVEK_CHURN_SEED")
                         else [1, 2, 3])
def test_seeded_churn_of_every_member_kind(tmp_path, seed):
    print("churn seed", seed)
    for code in (CHURN_WRITER, CHURN_READER):
        run_fresh(CHURN_PRELUDE.format(root=str(tmp_path), seed=seed) + textwrap.dedent(code), tmp_path)
