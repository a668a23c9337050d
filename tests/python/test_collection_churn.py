"""Lists, ByteArrays, Tuples, Sets, WeakSets and Dicts held as members of memo objects, changed at
random against a plain Python model of every holder's members (a WeakSet as the ids of its
objects), and an Index against a plain dict of its keys' objects: checked after every commit,
after clear_cache(), after a reopen and in a read-only child process. Refusals in between (an
index out of range, a byte out of range, a missing or unhashable item, an absent key, a key or
value that cannot be stored, an update that stops at a bad pair, a key or an entry the Index does
not take) must leave what the model says. The memo types, the churn's loop and the typed
comparison come from collection_shapes."""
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

def check(model, where):
    for i, holder in enumerate(cs.holders(HOLDERS)):
        for name, expected in model[i].items():
            if name.startswith("b"):
                expected = cs.Bytes(expected)
            stored = getattr(holder, name)
            assert cs.same(stored, expected), (seed, where, i, name, cs.plain(stored), expected)

def refused(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError((seed, "no %s" % error.__name__, call, args))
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

def hashable(depth=0):
    kind = rng.randrange(8)
    if kind == 0 and depth < 2:
        return tuple(hashable(depth + 1) for _ in range(rng.randrange(3)))
    if kind == 1:
        # bytes that agree up to a zero byte share a hash
        return bytes(1) + rng.randbytes(rng.randrange(3))
    # no list at this depth
    return value(2)

def hashables():
    return [hashable() for _ in range(rng.randrange(5))]

def byte():
    return rng.randrange(256)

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

def change_set(holder, model):
    s, m = holder.s, model["s"]
    kind = rng.randrange(10 if len(m) < 30 else 12)
    if kind == 0:
        plain = set(hashables())
        holder.s = plain
        model["s"] = set(plain)
    elif kind in (1, 2):
        v = hashable()
        s.add(v)
        m.add(v)
    elif kind == 3:
        vs = hashables()
        assert s.update(vs) is s
        m.update(vs)
    elif kind == 4 and m:
        v = rng.choice(sorted(m, key=repr))
        s.remove(v)
        m.remove(v)
    elif kind == 5:
        v = hashable()
        s.discard(v)
        m.discard(v)
    elif kind == 6:
        refused(KeyError, s.remove, "absent")
        refused(TypeError, s.add, [1])
        # update keeps the items before the unhashable one
        v = hashable()
        refused(TypeError, s.update, [v, [2]])
        m.add(v)
    elif kind == 7:
        other = hashables() + rng.sample(sorted(m, key=repr), min(len(m), 2))
        op = rng.choice(["|", "&", "-", "^"])
        if op == "|":
            s |= other
            m |= set(other)
        elif op == "&":
            s &= other
            for gone in [x for x in m if x not in other]:
                m.discard(gone)
        elif op == "-":
            s -= other
            m -= set(other)
        else:
            s ^= other
            m ^= set(other)
    elif kind == 8 and m:
        m.remove(s.pop())
    elif kind == 9:
        assert cs.same(s.copy(), m) and s == m and s.isdisjoint([]) and s <= m | {"more"}
    else:
        s.clear()
        m.clear()

def change_weak_set(holder, model, pool):
    w, m = holder.w, model["w"]
    kind = rng.randrange(7)
    target = rng.choice(pool)
    if kind in (0, 1, 2):
        w.add(target)
        m.add(halvek.uuid(target))
    elif kind == 3:
        w.discard(target)
        m.discard(halvek.uuid(target))
    elif kind == 4:
        # an object deleted while held drops out
        gone = cs.Holder()
        w.add(gone)
        halvek.delete(gone)
        refused(RuntimeError, w.add, 5)
    elif kind == 5:
        holder.w = w.copy()
    elif len(m) > 6:
        w.clear()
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
root.pool = [cs.Holder() for _ in range(8)]
for i in range(HOLDERS):
    holder = cs.Holder()
    holder.l, holder.t, holder.s = [], (), set()
    holder.b0, holder.b1 = halvek.bytearray(b""), halvek.bytearray(b"ab")
    holder.w = halvek.weak_set()
    setattr(root, "h%d" % i, holder)
    model.append({"l": [], "t": (), "b0": bytearray(), "b1": bytearray(b"ab"), "s": set(), "w": set()})
del root

def change(objects):
    i = rng.randrange(HOLDERS)
    kind = rng.random()
    if kind < 0.35:
        change_list(objects[i], model[i])
    elif kind < 0.55:
        change_bytes(objects[i], rng.choice(["b0", "b1"]), model[i])
    elif kind < 0.8:
        change_set(objects[i], model[i])
    elif kind < 0.93:
        change_weak_set(objects[i], model[i], list(cs.Root().pool))
    else:
        new_tuple(objects[i], model[i])

cs.churn(1200, HOLDERS, change, lambda where: check(model, where))
print(repr([{k: bytes(v) if k.startswith("b") else v for k, v in held.items()} for held in model]))
"""

DICT_CHURN = """
rng = random.Random(seed)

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
    model.append({"d": {}})

def step(objects):
    i = rng.randrange(HOLDERS)
    change(objects[i], model[i]["d"])

cs.churn(1200, HOLDERS, step, lambda where: check(model, where))
print(repr(model))
"""

READER = """
halvek.open("px", "r")
check({model}, "in a read-only process")
halvek.close()
"""


@pytest.mark.parametrize("seed", [int(os.environ["HALVEK_CHURN_SEED"])] if os.environ.get("HALVEK_CHURN_SEED")
                         else [1, 2, 3])
@pytest.mark.parametrize("churn", [CHURN, DICT_CHURN], ids=["lists_tuples_byte_arrays_and_sets", "dicts"])
def test_seeded_churn_of_collections_against_a_model(tmp_path, churn, seed):
    print("churn seed", seed)
    prelude = PRELUDE.format(root=str(tmp_path), seed=seed)
    model = run_fresh(prelude + textwrap.dedent(churn), tmp_path).strip().splitlines()[-1]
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
