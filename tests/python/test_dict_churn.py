"""Dicts held as members of memo objects, changed at random against plain Python dicts: checked
after every commit, after clear_cache(), after a reopen and in a read-only child process; and a
reader process that holds a Dict while a writer process changes and clears it. Refusals in
between (an absent key, a key or value that cannot be stored, an update that stops at a bad pair)
must leave what the model says. The memo types and the typed comparison come from
collection_shapes."""
import os
import textwrap

import pytest

from fresh import FreshProcess, run_fresh

PRELUDE = """
import random
import collection_shapes as cs
halvek._init({root!r}, {{"autocommit": False}})
seed = {seed}
HOLDERS = 4
rng = random.Random(seed)

def holders():
    root = cs.Root()
    return [getattr(root, "h%d" % i) for i in range(HOLDERS)]

def check(model, where):
    for i, holder in enumerate(holders()):
        assert cs.same(holder.d, model[i]), (seed, where, i, cs.plain(holder.d), model[i])

def key():
    kind = rng.randrange(7)
    if kind == 0:
        return rng.randrange(40)
    if kind == 1:
        return "k%d" % rng.randrange(40)
    if kind == 2:
        # one hash for all: their bucket holds them side by side
        i = rng.randrange(8)
        return (i, i)
    if kind == 3:
        return (rng.randrange(4), "t")
    if kind == 4:
        return b"b%d" % rng.randrange(10)
    if kind == 5:
        return rng.randrange(10) + 0.5
    return None

def value(depth=0):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.randrange(-(1 << 63), 1 << 63)
    if kind == 1:
        return "v" * rng.randrange(20)
    if kind == 2:
        return rng.choice([None, True, False, rng.random() * 1e6])
    if kind == 3 and depth < 2:
        return [value(depth + 1) for _ in range(rng.randrange(3))]
    if kind == 4 and depth < 2:
        return tuple(value(depth + 1) for _ in range(rng.randrange(3)))
    if kind == 5 and depth < 2:
        return dict((key(), value(depth + 1)) for _ in range(rng.randrange(3)))
    return rng.randrange(100)

def pairs():
    return [(key(), value()) for _ in range(rng.randrange(5))]

def refused(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError((seed, "no %s" % error.__name__, call, args))
"""

CHURN = """
def change(holder, model):
    d, m = holder.d, model
    k = key()
    kind = rng.randrange(16)
    if kind < 5:
        v = value()
        d[k] = v
        m[k] = cs.model(v)
    elif kind == 5:
        if k in m:
            del d[k]
            del m[k]
        else:
            refused(KeyError, d.__delitem__, k)
    elif kind == 6:
        assert cs.same(d.pop(k, "none"), m.pop(k, "none")), (seed, "pop", k)
    elif kind == 7:
        v = value()
        assert cs.same(d.setdefault(k, v), m.setdefault(k, cs.model(v))), (seed, "setdefault", k)
    elif kind == 8:
        given = pairs()
        d.update(given if rng.random() < 0.5 else dict(given))
        m.update((k, cs.model(v)) for k, v in given)
    elif kind == 9:
        d.update(w=1, x=[2])
        m.update(w=1, x=[2])
    elif kind == 10:
        # the update stops at the pair that cannot be stored, the pairs before it kept
        given = pairs()
        refused(TypeError, d.update, given + [([], 1)] + pairs())
        m.update((k, cs.model(v)) for k, v in given)
    elif kind == 11:
        refused(RuntimeError, d.__setitem__, k, 1 << 64)
        refused(TypeError, d.__setitem__, [k], 1)
        assert (k in d) is (k in m) and cs.same(d.get(k), m.get(k)), (seed, "get", k)
    elif kind == 12 and len(m) > 20:
        d.clear()
        m.clear()
    elif kind == 13:
        given = dict(pairs())
        holder.d = given
        m.clear()
        m.update(cs.model(given))
    elif kind == 14:
        d.update(d)
    else:
        for k, v in d.items():
            assert cs.same(v, m[cs.plain(k)]), (seed, "items", k)

halvek.open("px")
root = cs.Root()
model = []
for i in range(HOLDERS):
    holder = cs.Holder()
    holder.d = {}
    setattr(root, "h%d" % i, holder)
    model.append({})
objects = holders()
for step in range(1200):
    i = rng.randrange(HOLDERS)
    change(objects[i], model[i])
    if step % 40 == 39:
        halvek.commit()
        check(model, "after the commit of step %d" % step)
    if step % 200 == 199:
        objects = []
        halvek.clear_cache()
        check(model, "after clear_cache at step %d" % step)
        objects = holders()
    if step % 500 == 499:
        objects = []
        halvek.close()
        halvek.open("px")
        check(model, "after a reopen at step %d" % step)
        objects = holders()
halvek.commit()
check(model, "at the end")
halvek.close()
print(repr(model))
"""

READER = """
halvek.open("px", "r")
check({model}, "in a read-only process")
halvek.close()
"""


@pytest.mark.parametrize("seed", [int(os.environ["HALVEK_CHURN_SEED"])] if os.environ.get("HALVEK_CHURN_SEED")
                         else [1, 2, 3])
def test_seeded_churn_of_dicts_against_a_model(tmp_path, seed):
    print("churn seed", seed)
    prelude = PRELUDE.format(root=str(tmp_path), seed=seed)
    model = run_fresh(prelude + textwrap.dedent(CHURN), tmp_path).strip().splitlines()[-1]
    run_fresh(prelude + textwrap.dedent(READER.format(model=model)), tmp_path)


FOLLOWED_WRITER = """
halvek.open("px")
root = cs.Root()
root.d = {}
d, m = root.d, {}
for round in range(30):
    for _ in range(rng.randrange(1, 8)):
        k, v = key(), value()
        d[k] = v
        m[k] = cs.model(v)
    if round % 4 == 3:
        d.clear()
        m.clear()
    halvek.commit()
    print(halvek.get_state_num("px", True), repr(m), flush=True)
    assert sys.stdin.readline().strip() == "next"
halvek.close()
"""

FOLLOWING_READER = """
import time
halvek.open("px", "r")
d = cs.Root().d
for line in sys.stdin:
    state, expected = line.split(" ", 1)
    deadline = time.monotonic() + 30
    while halvek.get_state_num("px", True) < int(state):
        assert time.monotonic() < deadline, state
        halvek.refresh()
    # the Dict held since the start reads as the one read anew
    for got in (d, cs.Root().d):
        assert cs.same(got, eval(expected)), (state, cs.plain(got), expected)
    print("ok", flush=True)
halvek.close()
"""


def test_a_reader_process_follows_a_dict_another_process_changes_and_clears(tmp_path):
    prelude = PRELUDE.format(root=str(tmp_path), seed=4)
    writer = FreshProcess(prelude + textwrap.dedent(FOLLOWED_WRITER), tmp_path)
    line = writer.line()
    reader = FreshProcess(prelude + textwrap.dedent(FOLLOWING_READER), tmp_path)
    for round in range(30):
        reader.send(line)
        assert reader.line() == "ok"
        writer.send("next")
        if round < 29:
            line = writer.line()
    writer.finish()
    reader.finish()
