"""Lists, ByteArrays and Tuples held as members of memo objects, changed at random against a plain
Python model of every holder's members, and an Index against a plain dict of its keys' objects:
checked after every commit, after clear_cache(), after a reopen and in a read-only child process.
Refusals in between (an index out of range, a byte out of range, a key or an entry the Index does
not take) must leave the collection as it was. The memo types and the typed comparison come from
collection_shapes."""
import os
import textwrap

import pytest

from fresh import run_fresh

PRELUDE = """
import random
import collection_shapes as cs
halvek._init({root!r}, {{"autocommit": False}})
seed = {seed}
HOLDERS = 5

def holders():
    root = cs.Root()
    return [getattr(root, "h%d" % i) for i in range(HOLDERS)]

def check(model, where):
    for i, holder in enumerate(holders()):
        for name, expected in model[i].items():
            if name.startswith("b"):
                expected = cs.Bytes(expected)
            stored = getattr(holder, name)
            assert cs.same(stored, expected), (seed, where, i, name, cs.plain(stored), expected)
"""

CHURN = """
rng = random.Random(seed)

def value(depth=0):
    kind = rng.randrange(10)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.randrange(-(1 << 63), 1 << 63)
    if kind == 2:
        return rng.choice([None, True, False])
    if kind == 3:
        return rng.random() * 1e6
    if kind == 4:
        return "s%d" % rng.randrange(100)
    if kind == 5:
        return rng.randbytes(rng.randrange(8))
    if kind in (6, 7) and depth < 2:
        return [value(depth + 1) for _ in range(rng.randrange(4))]
    if kind == 8 and depth < 2:
        return tuple(value(depth + 1) for _ in range(rng.randrange(4)))
    return rng.randrange(50)

def items():
    return [value() for _ in range(rng.randrange(6))]

def byte():
    return rng.randrange(256)

def refused(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError((seed, "no %s" % error.__name__, call, args))

def change_list(holder, model):
    l, m = holder.l, model["l"]
    kind = rng.randrange(12 if len(m) < 40 else 16)
    if kind == 0:
        holder.l = m[:] = items()
    elif kind in (1, 2, 3):
        v = value()
        l.append(v)
        m.append(v)
    elif kind == 4:
        vs = items()
        l.extend(vs)
        m.extend(vs)
    elif kind in (5, 6) and m:
        i = rng.randrange(-len(m), len(m))
        l[i] = m[i] = value()
    elif kind == 7 and m:
        i = rng.randrange(len(m))
        del l[i]
        del m[i]
    elif kind == 8 and m:
        i = rng.randrange(len(m))
        assert cs.same(l.pop(i), m.pop(i)), (seed, "pop", i)
    elif kind == 9 and m:
        assert cs.same(l.pop(), m.pop()), (seed, "pop")
    elif kind == 10:
        # out of range, and a removal of what is not there: nothing changes
        refused(IndexError, l.__getitem__, len(m))
        refused(IndexError, l.__setitem__, len(m), 0)
        refused(RuntimeError, l.remove, "absent")
    elif kind == 11 and m:
        scalars = [v for v in m if isinstance(v, (int, str, float, bytes)) or v is None]
        if scalars:
            v = rng.choice(scalars)
            l.remove(v)
            m.remove(v)
    elif kind >= 12:
        l.clear()
        m.clear()

def change_bytes(holder, name, model):
    b, m = getattr(holder, name), model[name]
    kind = rng.randrange(7)
    if kind == 0 and m:
        i = rng.randrange(len(m))
        b[i] = m[i] = byte()
    elif kind == 1:
        x = byte()
        b.append(x)
        m.append(x)
    elif kind == 2:
        xs = [byte() for _ in range(rng.randrange(5))]
        b.extend(xs if rng.random() < 0.5 else bytes(xs))
        m.extend(xs)
    elif kind == 3 and m:
        i, x = rng.randrange(len(m)), byte()
        b.insert(i, x)
        m.insert(i, x)
    elif kind == 4:
        refused(ValueError, b.append, rng.choice([256, -1]))
        refused(IndexError, b.insert, len(m), 1)
    elif kind == 5:
        # extend keeps the bytes before the one out of range
        xs = [byte() for _ in range(rng.randrange(3))]
        refused(ValueError, b.extend, xs + [300, 1])
        m.extend(xs)
    elif len(m) > 30:
        setattr(holder, name, halvek.bytearray(b""))
        m.clear()

def new_tuple(holder, model):
    contents = items()
    if rng.random() < 0.5:
        holder.t = tuple(contents)
    else:
        holder.t = halvek.tuple(v for v in contents)
    model["t"] = tuple(contents)

halvek.open("px")
root = cs.Root()
model = []
for i in range(HOLDERS):
    holder = cs.Holder()
    holder.l, holder.t = [], ()
    holder.b0, holder.b1 = halvek.bytearray(b""), halvek.bytearray(b"ab")
    setattr(root, "h%d" % i, holder)
    model.append({"l": [], "t": (), "b0": bytearray(), "b1": bytearray(b"ab")})
objects = holders()
for step in range(1200):
    i = rng.randrange(HOLDERS)
    kind = rng.random()
    if kind < 0.55:
        change_list(objects[i], model[i])
    elif kind < 0.9:
        change_bytes(objects[i], rng.choice(["b0", "b1"]), model[i])
    else:
        new_tuple(objects[i], model[i])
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
print(repr([{k: bytes(v) if k.startswith("b") else v for k, v in held.items()} for held in model]))
"""

READER = """
halvek.open("px", "r")
check({model}, "in a read-only process")
halvek.close()
"""


@pytest.mark.parametrize("seed", [int(os.environ["HALVEK_CHURN_SEED"])] if os.environ.get("HALVEK_CHURN_SEED")
                         else [1, 2, 3])
def test_seeded_churn_of_lists_byte_arrays_and_tuples_against_a_model(tmp_path, seed):
    print("churn seed", seed)
    prelude = PRELUDE.format(root=str(tmp_path), seed=seed)
    model = run_fresh(prelude + textwrap.dedent(CHURN), tmp_path).strip().splitlines()[-1]
    run_fresh(prelude + textwrap.dedent(READER.format(model=model)), tmp_path)


INDEX_PRELUDE = """
ITEMS = 60

def check_index(key_of, where):
    # key_of: item number -> its one key; compared through the index's length, a sort of every
    # item (keys ascending, None last) and ranges
    root = cs.Root()
    ix = root.ix
    got = [o.n for o in ix.sort(halvek.find(cs.Holder))]
    keys = [key_of[n] for n in got]
    want = sorted(k for k in key_of.values() if k is not None) + [None] * list(key_of.values()).count(None)
    assert sorted(got) == sorted(key_of) and keys == want, (seed, where, got, key_of)
    assert len(ix) == len(key_of), (seed, where, len(ix), len(key_of))
    for low, high in ((-50, 50), (-10, 10), (0, 0), (20, -20)):
        held = sorted(o.n for o in ix.range(low, high))
        assert held == sorted(n for n, k in key_of.items() if k is not None and low <= k <= high), (
            seed, where, low, high, held, key_of)
"""

INDEX_CHURN = """
rng = random.Random(seed)

def key():
    return None if rng.random() < 0.1 else rng.randrange(-40, 40)

def refused(error, text, call, *args):
    try:
        call(*args)
    except error as e:
        assert text in str(e), (seed, str(e), text)
        return
    raise AssertionError((seed, "no %s" % error.__name__, call, args))

halvek.open("px")
root = cs.Root()
root.items = [cs.Holder() for _ in range(ITEMS)]
for n, o in enumerate(root.items):
    o.n = n
root.ix = halvek.index()
halvek.commit()
items, ix, key_of = list(root.items), root.ix, {}
# the first key that is not None fixes the key kind until a clear
typed = False
for step in range(1500):
    o = rng.choice(items)
    n = o.n
    kind = rng.random()
    if kind < 0.4:
        # an object under one key at a time: a move takes it out of its old key first
        if n in key_of:
            ix.remove(key_of[n], o)
        key_of[n] = k = key()
        ix.add(k, o)
        typed = typed or k is not None
    elif kind < 0.6 and n in key_of:
        ix.remove(key_of.pop(n), o)
    elif kind < 0.7 and n in key_of:
        # added again while stored, then removed: it goes
        ix.add(key_of[n], o)
        if rng.random() < 0.5:
            ix.remove(key_of.pop(n), o)
    elif kind < 0.8:
        # a pair that is not there: nothing changes
        k = key()
        if key_of.get(n, "absent") != k:
            ix.remove(k, o)
    elif kind < 0.85:
        refused(RuntimeError, "Expected a memo object", ix.add, key(), n)
        refused(RuntimeError, "Expected an integer object, got str" if typed else "Unsupported index key type: ",
                ix.add, "k", o)
    elif kind < 0.9:
        assert len(ix) == len(key_of), (seed, step)
    elif kind < 0.902:
        ix.clear()
        key_of.clear()
        typed = False
    if step % 50 == 49:
        halvek.commit()
        check_index(key_of, "after the commit of step %d" % step)
    if step % 300 == 299:
        # changes buffered over the cache clear
        items, ix = [], None
        halvek.clear_cache()
        check_index(key_of, "after clear_cache at step %d" % step)
        items, ix = list(cs.Root().items), cs.Root().ix
    if step % 700 == 699:
        items, ix, root = [], None, None
        halvek.close()
        halvek.open("px")
        check_index(key_of, "after a reopen at step %d" % step)
        items, ix = list(cs.Root().items), cs.Root().ix
halvek.commit()
check_index(key_of, "at the end")
halvek.close()
print(repr(key_of))
"""

INDEX_READER = """
halvek.open("px", "r")
check_index({model}, "in a read-only process")
halvek.close()
"""


@pytest.mark.parametrize("seed", [int(os.environ["HALVEK_CHURN_SEED"])] if os.environ.get("HALVEK_CHURN_SEED")
                         else [1, 2, 3])
def test_seeded_churn_of_an_index_against_a_model(tmp_path, seed):
    print("churn seed", seed)
    prelude = PRELUDE.format(root=str(tmp_path), seed=seed) + INDEX_PRELUDE
    model = run_fresh(prelude + textwrap.dedent(INDEX_CHURN), tmp_path).strip().splitlines()[-1]
    run_fresh(prelude + textwrap.dedent(INDEX_READER.format(model=model)), tmp_path)
