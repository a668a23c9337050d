"""The persistent Index from Python, beside a plain model of its entries (a key -> set of objects):
add and remove buffered and applied before every read, sort and range results that are queries,
keys of every kind in their order, the refusals (each of which leaves the index and the prefix as
they were), the life of an index with buffered changes, and the entries read in another process.
Each test runs in fresh interpreters over its own root folder; the memo types come from
find_shapes, so that every process finds the same classes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio, datetime, decimal, random
import find_shapes as s
halvek._init({root!r}, {{"autocommit": False}})
Index = halvek.types.Index
OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; "
              "use hvk.async_atomic() to serialize halvek mutations")

def raises_in(error, fragment, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error as e:
        assert type(e) is error and fragment in str(e), (type(e), str(e), fragment)
    else:
        raise AssertionError("no error: " + fragment)

def ns(objects):
    return [o.n for o in objects]

def entries(model):
    return [(k, n) for k, held in model.items() for n in held]

def in_order(ix, model, **kwargs):
    # a sort hands out each pair's object once, by key: each key's objects in a run of their own
    # (in any order), the runs in key order; descending reverses the ascending order, and with it
    # the place of the None keys
    runs = [(k, sorted(held)) for k, held in model.items() if k is not None and held]
    runs.sort(key=lambda run: run[0])
    if model.get(None):
        nulls = (None, sorted(model[None]))
        runs = [nulls] + runs if kwargs.get("null_first", False) else runs + [nulls]
    if kwargs.get("desc", False):
        runs.reverse()
    got = ns(ix.sort(halvek.find(s.Item), **kwargs))
    at = 0
    for key, held in runs:
        assert sorted(got[at:at + len(held)]) == held, (key, got, runs)
        at += len(held)
    assert at == len(got), (got, runs)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_an_index_beside_a_plain_model(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(n) for n in range(8)]
        ix = halvek.index()
        assert type(ix) is Index and len(ix) == 0 and not ix
        raises(TypeError, "Index object does not accept arguments", halvek.index, 1)
        # add and remove: buffered, applied by the length
        ix.add(5, items[0])
        assert len(ix) == 1
        ix.remove(5, items[0])
        assert len(ix) == 0
        ix.remove(5, items[0])
        assert len(ix) == 0, "a pair not there is no error"
        # a pair added again while it is in the index is still one, and one remove takes it out
        ix.add(5, items[0])
        assert len(ix) == 1
        ix.add(5, items[0])
        ix.remove(5, items[0])
        assert len(ix) == 0

        # the same steps on a plain model, compared after each; an object is under one key at a
        # time, as when the index follows an attribute of its objects
        rng = random.Random(5)
        model, key_of = {}, {}
        for step in range(400):
            o = rng.choice(items)
            key = rng.choice([None] + list(range(-3, 12)))
            kind = rng.random()
            if kind < 0.5:
                if o.n in key_of:
                    ix.remove(key_of[o.n], o)
                    model[key_of[o.n]].discard(o.n)
                ix.add(key, o)
                model.setdefault(key, set()).add(o.n)
                key_of[o.n] = key
            elif kind < 0.65 and o.n in key_of:
                # added twice: still one entry
                ix.add(key_of[o.n], o)
            elif kind < 0.85 and o.n in key_of:
                ix.remove(key_of[o.n], o)
                model[key_of.pop(o.n)].discard(o.n)
            elif key_of.get(o.n, "absent") != key:
                # not there: nothing changes
                ix.remove(key, o)
            if step % 7 == 0:
                assert len(ix) == len(entries(model)), step
            if step % 29 == 0:
                for desc in (False, True):
                    for null_first in (False, True):
                        in_order(ix, model, desc=desc, null_first=null_first)
            if step % 101 == 100:
                halvek.commit()
        halvek.commit()
        assert len(ix) == len(entries(model))

        # range and select: both bounds in, an omitted or None bound open, None keys by null_first
        def between(low, high, null_first=False):
            keyed = sorted((k, n) for k, n in entries(model) if k is not None and
                           (low is None or k >= low) and (high is None or k <= high))
            nulls = [(None, n) for n in sorted(model.get(None, ()))]
            if (low is None and null_first) or (high is None and not null_first):
                return nulls + keyed if null_first else keyed + nulls
            return keyed
        for low, high in ((2, 6), (None, 4), (4, None), (None, None), (7, 3), (-10, -4)):
            for null_first in (False, True):
                want = between(low, high, null_first)
                got = ix.range(low, high, null_first=null_first)
                assert type(got) is halvek.types.ObjectIterable
                assert sorted(ns(got)) == sorted(n for _, n in want), (low, high, null_first)
                assert ns(ix.select(low, high, null_first)) == ns(got)
        assert sorted(ns(ix.range(high=4))) == sorted(ns(ix.range(None, 4)))
        raises_in(TypeError, "", ix.range, 1, 2, 3, 4)

        # the results are queries: counted, truth-tested, indexed, sliced, filtered, sorted again
        ix.clear()
        assert len(ix) == 0 and list(ix.range()) == []
        for o in items[:6]:
            ix.add(10 + o.n * 2, o)
        ix.add(None, items[6])
        by_key = ix.sort(halvek.find(s.Item))
        assert ns(by_key) == [0, 1, 2, 3, 4, 5, 6] and len(by_key) == 7 and by_key
        # descending: the ascending order reversed, None keys included; other keywords are ignored
        assert ns(ix.sort(halvek.find(s.Item), desc=True)) == [6, 5, 4, 3, 2, 1, 0]
        assert ns(ix.sort(halvek.find(s.Item), desc=1, null_first=True, other=0)) == [5, 4, 3, 2, 1, 0, 6]
        assert ns(ix.sort(halvek.find(s.Item), null_first=True)) == [6, 0, 1, 2, 3, 4, 5]
        assert ns(by_key[2:4]) == [2, 3] and ns(by_key[(0, 5)]) == [0, 5]
        assert ns(halvek.filter(lambda o: o.n % 2, by_key)) == [1, 3, 5]
        assert ns(ix.sort(halvek.find(s.Item, items[3]))) == [3]
        assert list(ix.sort(halvek.find(s.Never))) == []
        # a sort of a sort: ties of the outer keys in the inner order
        coarse = halvek.index()
        for o in items[:6]:
            coarse.add(o.n // 3, o)
        assert ns(coarse.sort(ix.sort(halvek.find(s.Item), desc=True))) == [2, 1, 0, 5, 4, 3]
        # range(10, 20) holds the objects of keys 10 and 20
        in_range = ix.range(10, 20)
        assert sorted(ns(in_range)) == [0, 1, 2, 3, 4, 5] and len(in_range) == 6
        assert len(ix.range(11, 19)) == 4 and len(in_range[1:]) == 5
        assert ns(ix.sort(ix.range(12, 16), desc=True)) == [3, 2, 1]
        assert sorted(ns(halvek.filter(lambda o: o.n > 3, in_range))) == [4, 5]
        halvek.close()
        """, tmp_path)


def test_keys_of_every_kind_keep_their_order(tmp_path):
    fresh("""
        halvek.open("px")
        D, dt, tz = decimal.Decimal, datetime.datetime, datetime.timezone
        plus2 = tz(datetime.timedelta(hours=2))
        # (keys in their order, ...): each row one new index
        rows = [
            [-2**63, -1, 0, 1, 2**63 - 1],
            [D("-1e10"), D("-2"), D("-1.5"), D("0"), D("1.5"), D("2"), D("2.5e3"), D("1e300")],
            [datetime.date(1, 1, 1), datetime.date(1999, 12, 31), datetime.date(2024, 2, 29)],
            [dt(2024, 1, 1, 12, 0), dt(2024, 1, 1, 12, 0, 0, 1), dt(2025, 1, 1)],
            # aware datetimes by their instant: 11:00 at +02:00 comes before 10:00 UTC
            [dt(2024, 1, 1, 11, 0, tzinfo=plus2), dt(2024, 1, 1, 10, 0, tzinfo=tz.utc),
             dt(2024, 1, 1, 13, 0, tzinfo=plus2)],
            [datetime.time(0, 0), datetime.time(9, 30), datetime.time(23, 59, 59)],
        ]
        for keys in rows:
            ix = halvek.index()
            items = [s.Item(n) for n in range(len(keys))]
            order = list(range(len(keys)))
            random.Random(len(keys)).shuffle(order)
            for i in order:
                ix.add(keys[i], items[i])
            # only the index's objects come
            assert ns(ix.sort(halvek.find(s.Item))) == list(range(len(keys))), keys
            assert sorted(ns(ix.range(keys[1], keys[-2]))) == list(range(1, len(keys) - 1)), keys
            halvek.commit()
        # the first key that is not None fixes the kind; a refused key changes nothing
        ix, o = halvek.index(), s.Item(100)
        raises_in(RuntimeError, "Unsupported index key type: ", ix.add, "a", o)
        raises_in(RuntimeError, "Unsupported index key type: ", ix.add, 1.5, o)
        ix.add(None, o)
        ix.add(3, o)
        raises(RuntimeError, "Expected an integer object, got datetime.date", ix.add, datetime.date.today(), o)
        raises(RuntimeError, "Expected an integer object, got datetime.date", ix.remove, datetime.date.today(), o)
        raises(RuntimeError, "Expected a memo object", ix.add, 4, 5)
        raises(RuntimeError, "Expected a memo object", ix.remove, 3, [o])
        assert len(ix) == 2 and ns(ix.range(3, 3)) == [100]
        dates = halvek.index()
        dates.add(datetime.date(2020, 1, 1), o)
        raises_in(RuntimeError, "to UInt64", dates.add, "x", o)
        assert len(dates) == 1
        halvek.close()
        """, tmp_path)


def test_a_refused_call_leaves_the_index_and_the_prefix_as_they_were(tmp_path):
    refusals = """
        def refusals(ix, o, error, text, size):
            # every mutation and the creator, each refused with the text
            for call in (lambda: ix.add(1, o), lambda: ix.remove(1, o), lambda: ix.add(None, o), ix.flush, ix.clear,
                         halvek.index):
                raises(error, text, call)
            assert len(ix) == size
    """
    fresh(refusals + """
        halvek.open("px")
        o = s.Item(1)
        holder = s.Holder(halvek.index())
        ix = holder.value
        ix.add(1, o)
        ix.add(2, s.Item(2))
        halvek.commit()
        before = halvek.get_state_num()
        # the argument checks come first
        for call, text in ((lambda: ix.add(1), "add() takes exactly two arguments"),
                           (lambda: ix.remove(1, o, 2), "remove() takes exactly two arguments"),
                           (lambda: ix.sort(), "sort() takes exactly one positional argument"),
                           (lambda: ix.sort(halvek.find(s.Item), halvek.find(s.Item)),
                            "sort() takes exactly one positional argument"),
                           (lambda: ix.sort([]), "sort() takes ObjectIterable as an argument"),
                           (lambda: ix.sort(ix), "sort() takes ObjectIterable as an argument")):
            raises(TypeError, text, call)
        r = halvek.begin_read_only()
        refusals(ix, o, RuntimeError, "halvek read_only context forbids mutation", 2)
        assert ns(ix.sort(halvek.find(s.Item))) == [1, 2], "reads pass"
        r.close()
        # another prefix's object would be an address of this one
        halvek.open("py")
        stranger = s.Item(9)
        halvek.open("px")
        for call in (ix.add, ix.remove):
            raises(RuntimeError, "Index objects must belong to the index's prefix", call, 3, stranger)
            raises(RuntimeError, "Index objects must belong to the index's prefix", call, None, stranger)
        raises(RuntimeError, "Index objects must belong to the index's prefix", ix.sort,
               halvek.find(s.Item, prefix="py"))

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            ix.add(5, o)
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            try:
                refusals(ix, o, RuntimeError, OTHER_TASK, 3)
            finally:
                done.set()

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))
        asyncio.run(main())
        assert len(ix) == 2 and halvek.get_state_num() == before
        empty = Index()
        for call in (lambda: len(empty), lambda: empty.add(1, o), lambda: empty.sort(halvek.find()), empty.flush,
                     empty.range):
            raises_in(RuntimeError, "is no longer accessible", call)
        halvek.close()
        """, tmp_path)
    fresh(refusals + """
        halvek.open("px", "r")
        [holder] = halvek.find(s.Holder)
        ix, o = holder.value, halvek.find(s.Item)[0:1][(0,)][0]
        refusals(ix, o, RuntimeError, "Cannot modify read-only prefix: px", 2)
        assert ns(ix.range(2, 2)) == [2] and ns(ix.sort(halvek.find(s.Item))) == [1, 2]
        sorted_q, ranged = ix.sort(halvek.find(s.Item)), ix.range()
        halvek.close()
        for call in (lambda: len(ix), lambda: ix.add(1, o), lambda: ix.sort(sorted_q), ix.range, ix.flush, ix.clear):
            raises(RuntimeError, "Object instance inaccessible", call)
        for q in (sorted_q, ranged):
            raises(RuntimeError, "ObjectIterator is no longer accessible (prefix or snapshot closed)", len, q)
        """, tmp_path)


def test_an_index_with_buffered_changes_lives_until_the_next_commit(tmp_path):
    fresh("""
        halvek.open("px")
        o = s.Item(7)
        uid = halvek.uuid(o)
        ix = halvek.index()
        ix.add(1, o)
        del ix, o
        halvek.clear_cache()
        # the buffer, and so the object it holds, outlives Python's last reference
        assert halvek.exists(uid)
        halvek.commit()
        # the commit applied the buffer: the index went with its last reference, and its object
        halvek.commit()
        assert not halvek.exists(uid)
        # held as a member, the index and its entries stay
        o = s.Item(8)
        uid = halvek.uuid(o)
        holder = s.Holder(halvek.index())
        holder.value.add(1, o)
        del o
        halvek.commit()
        halvek.clear_cache()
        halvek.commit()
        assert halvek.exists(uid) and ns(holder.value.range()) == [8]
        # an atomic section takes back what it buffered, and an index it made
        ix = holder.value
        c = halvek.begin_atomic()
        ix.add(2, halvek.fetch(uid))
        made = halvek.index()
        made.add(1, halvek.fetch(uid))
        assert len(ix) == 2 and len(made) == 1
        c.cancel()
        assert len(ix) == 1
        raises(RuntimeError, "Object instance inaccessible", len, made)
        halvek.close()
        """, tmp_path)


def test_what_each_commit_wrote_reads_back_in_a_fresh_index_object(tmp_path):
    fresh("""
        halvek.open("px")
        items = [s.Item(n) for n in range(3)]
        holder = s.Holder(halvek.index())
        ix = holder.value
        # one index object over three commits, the last two changing its tree alone
        for key, o in ((-14, items[0]), (-6, items[1]), (None, items[2])):
            ix.add(key, o)
            halvek.commit()
        del ix
        # a fresh index object, whatever it is asked first
        for ask, want in ((lambda ix: ns(ix.sort(halvek.find(s.Item))), [0, 1, 2]),
                          (lambda ix: sorted(ns(ix.range())), [0, 1, 2]), (len, 3)):
            halvek.clear_cache()
            assert ask(holder.value) == want
        halvek.close()
        """, tmp_path)


def test_committed_entries_sort_the_same_in_a_child_process(tmp_path):
    fresh("""
        halvek.open("px")
        holder = s.Holder(halvek.index(), "ints")
        dated = s.Holder(halvek.index(), "dates")
        rng = random.Random(3)
        items = [s.Item(n) for n in range(200)]
        for o in items:
            holder.value.add(rng.randrange(50) if o.n % 9 else None, o)
            dated.value.add(datetime.datetime(2000, 1, 1) + datetime.timedelta(hours=rng.randrange(10**5)), o)
        halvek.commit()
        with open("order.txt", "w") as out:
            for h in (holder, dated):
                out.write(repr([ns(h.value.sort(halvek.find(s.Item), desc=d)) for d in (False, True)]) + "\\n")
            out.write(repr(sorted(ns(holder.value.range(10, 20)))) + "\\n")
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        holders = sorted(halvek.find(s.Holder), key=lambda h: h.name, reverse=True)
        with open("order.txt") as stored:
            lines = stored.read().splitlines()
        for i, h in enumerate(holders):
            assert repr([ns(h.value.sort(halvek.find(s.Item), desc=d)) for d in (False, True)]) == lines[i]
            assert len(h.value) == 200
        assert repr(sorted(ns(holders[0].value.range(10, 20)))) == lines[2]
        halvek.close()
        """, tmp_path)
