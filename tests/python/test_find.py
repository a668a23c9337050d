"""Queries: find, predicate and filter give ObjectIterable values that are counted, truth-tested,
indexed, sliced, compared, signed and iterated any number of times; their ObjectIterator passes go
on across commits and refreshes. Each test runs in fresh interpreters over its own root folder (one
workspace per process); the memo types come from find_shapes, so that every process finds the same
classes. Results are named by their uuid, which stays the same in every process."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import find_shapes as s
root = {root!r}
halvek._init(root, {{"autocommit": False}})
CLOSED = "ObjectIterator is no longer accessible (prefix or snapshot closed)"

def uuids(objects):
    return [halvek.uuid(o) for o in objects]

def fill(count):
    items = [s.Item(i) for i in range(count)]
    halvek.commit()
    return items
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_find_scopes_its_prefix(tmp_path):
    fresh("""
        halvek.open("px")
        xs = fill(3)
        halvek.open("py")
        ys = fill(5)
        for empty in (halvek.find(), halvek.find(s.Never), halvek.find(s.Item, "a")):
            assert len(empty) == 0 and not empty and list(empty) == []
        halvek.tags(ys[1]).add("a")
        for o in ys[2:4]:
            halvek.tags(o).add("a", "b")
        halvek.commit()

        def boom():
            yield "a"
            raise ValueError("boom")

        # (arguments, keywords, what it finds)
        cases = [
            ((s.Item,), {}, ys),
            ((s.Item,), {"prefix": "px"}, xs),
            ((s.Item,), {"prefix": b"px"}, xs),
            ((s.Item,), {"pfx": 1}, ys),
            ((xs[1],), {}, [xs[1]]),
            ((s.Item, xs[2]), {}, [xs[2]]),
            ((s.Item, "a"), {}, ys[1:4]),
            ((s.Item, "a", "b"), {}, ys[2:4]),
            (("b",), {}, ys[2:4]),
            ((s.Item, ["b", "a"]), {}, ys[1:4]),
        ]
        for args, kwargs, expected in cases:
            q = halvek.find(*args, **kwargs)
            assert type(q) is halvek.types.ObjectIterable
            assert sorted(uuids(q)) == sorted(uuids(expected)), (args, kwargs)
            assert len(q) == len(expected) and bool(q)
        assert len(halvek.find(s.Item, "a", prefix="px")) == 0
        # (call, error, text); none changes what the prefixes hold
        errors = [
            (lambda: halvek.find(s.Item, prefix=1), TypeError, "find() argument 'prefix' must be str or bytes, not int"),
            (lambda: halvek.predicate(prefix=1.5), TypeError,
             "predicate() argument 'prefix' must be str or bytes, not float"),
            (lambda: halvek.find(xs[0], ys[0]), RuntimeError, "Inconsistent prefixes in find query"),
            (lambda: halvek.find(s.Item, [xs[0], ys[0]]), RuntimeError, "Inconsistent prefixes in find query"),
            (lambda: halvek.find(s.Item, prefix="nope"), RuntimeError, "Prefix: nope not found"),
            (lambda: halvek.find(s.Item, boom()), RuntimeError, "Iteration failed: boom"),
        ]
        for call, error, text in errors:
            raises(error, text, call)
        assert sorted(uuids(halvek.find(s.Item))) == sorted(uuids(ys))
        assert sorted(uuids(halvek.find(s.Item, prefix="px"))) == sorted(uuids(xs))
        halvek.close()
        """, tmp_path)
    # a process that reopens the prefix read-only finds the same objects
    fresh("""
        halvek.open("py", "r")
        q = halvek.find(s.Item)
        assert len(q) == 5 and sorted(o.n for o in q) == list(range(5))
        assert sorted(o.n for o in halvek.find(s.Item, "a")) == [1, 2, 3]
        assert sorted(o.n for o in halvek.find(s.Item, "a", "b")) == [2, 3]
        halvek.close()
        """, tmp_path)


def test_subscripts(tmp_path):
    fresh("""
        halvek.open("px")
        items = fill(1000)
        q = halvek.find(s.Item)
        model = uuids(q)
        assert len(model) == len(set(model)) == len(q) == 1000
        assert uuids(q) == model

        # (key, model key or the error: type and text, None for the log text of IndexError)
        cases = [
            ((0,), (0,)),
            ((0, 0), (0, 0)),
            ((999, 3, 500, 3), (999, 3, 500, 3)),
            ((), ()),
            ((len(q),), (IndexError, None)),
            ((-1,), (IndexError, None)),
            ((0, "a"), (RuntimeError, "Expected integer indexes in the tuple")),
            (slice(1, None), slice(1, None)),
            (slice(-2, None), slice(-2, None)),
            (slice(5, 2), slice(5, 2)),
            (slice(5, 5), slice(5, 5)),
            (slice(2, 5), slice(2, 5)),
            (slice(10, 100, 7), slice(10, 100, 7)),
            (slice(-10, -3), slice(-10, -3)),
            (slice(None, -998), slice(None, -998)),
            (slice(-3, 2), slice(-3, 2)),
            (slice(-5000, 3), slice(-5000, 3)),
            (slice(2000, None), slice(2000, None)),
            (slice(None, None, 0), (RuntimeError, "Slice step cannot be zero")),
            (slice(None, None, -1), (RuntimeError, "Reversed order iteration over hvk query results is not supported")),
            (slice("a", None), (RuntimeError, "Invalid slice object")),
            (0, (RuntimeError, "Invalid subscript type for ObjectIterable: int")),
            ("a", (RuntimeError, "Invalid subscript type for ObjectIterable: str")),
        ]
        for key, expected in cases:
            if isinstance(expected, tuple) and expected and isinstance(expected[0], type):
                error, text = expected
                try:
                    q[key]
                except error as e:
                    assert type(e) is error and (text is None or str(e) == text), (key, e)
                else:
                    raise AssertionError(key)
            elif isinstance(key, tuple):
                got = q[key]
                assert type(got) is tuple and uuids(got) == [model[i] for i in expected], key
            else:
                got = q[key]
                assert got is not q and uuids(got) == model[expected], key
                assert len(got) == len(model[expected]) and bool(got) == bool(model[expected]), key
                assert uuids(got) == model[expected], key

        for default in (slice(None), slice(0, None), slice(0, None, 1), slice(-1000, None)):
            assert q[default] is q
        raises(RuntimeError, "Cannot slice an already sliced iterable (Operation not supported)", lambda: q[1:][1:])
        tail = q[990:]
        assert tail[:] is tail and uuids(tail[(0, 9)]) == [model[990], model[999]]
        # a bound from the end counts the query once
        calls = []
        counted = halvek.filter(lambda x: calls.append(1) or True, q)
        last = counted[-2:]
        assert len(calls) == 1000 and uuids(last) == model[-2:]
        # a query made by calling the type holds none
        for use in (len, bool, iter, lambda e: e[:], lambda e: e.signature()):
            try:
                use(halvek.types.ObjectIterable())
            except RuntimeError as e:
                assert str(e).endswith("is no longer accessible"), e
            else:
                raise AssertionError(use)
        halvek.close()
        """, tmp_path)


def test_predicates_and_filters(tmp_path):
    fresh("""
        halvek.open("px")
        items = fill(1000)
        q = halvek.find(s.Item)
        objects = list(q)

        p = halvek.predicate(s.Item)
        refusals = [
            (iter, "predicate queries cannot be iterated directly"),
            (len, "predicate queries cannot be counted directly"),
            (bool, "predicate queries cannot be tested for truth directly"),
            (lambda x: x[:], "predicate queries cannot be indexed or sliced directly"),
            (lambda x: x[(0,)], "predicate queries cannot be indexed or sliced directly"),
        ]
        for query in (p, halvek.filter(lambda x: True, p)):
            for use, text in refusals:
                raises(PermissionError, text, use, query)
        assert p.compare(q) == 0.0 and p.signature() == q.signature()

        def boom(x):
            raise ValueError("no " + str(x.n))

        class Undecided:
            def __bool__(self):
                raise KeyError("undecided")

        # (callable, the model's verdict on an object)
        filters = [
            (lambda x: True, lambda x: True),
            (lambda x: False, lambda x: False),
            (lambda x: x.n % 2 == 0, lambda x: x.n % 2 == 0),
            (lambda x: x.n % 3, lambda x: x.n % 3),
            (lambda x: "" if x.n > 10 else "yes", lambda x: x.n <= 10),
        ]
        for f, verdict in filters:
            got = halvek.filter(f, q)
            expected = [o for o in objects if verdict(o)]
            assert list(got) == expected and len(got) == len(expected) and bool(got) == bool(expected)
            # filters stack; the query filtered is left as it was
            both = halvek.filter(lambda x: x.n < 100, got)
            assert list(both) == [o for o in expected if o.n < 100]
            assert len(got) == len(expected)
        # the slice is taken before the filter
        assert list(halvek.filter(lambda x: x.n % 2 == 0, q[10:20])) == [o for o in objects[10:20] if o.n % 2 == 0]
        assert len(q) == 1000

        first = objects[0].n
        failing = [(halvek.filter(boom, q), "no %d" % first),
                   (halvek.filter(lambda x: Undecided(), q), "'undecided'")]
        for query, text in failing:
            for use in (list, len, bool):
                raises(RuntimeError, text, use, query)
        errors = [
            (lambda: halvek.filter(1, q), RuntimeError, "Invalid filter object"),
            (lambda: halvek.filter(len, [1]), RuntimeError, "Invalid query object"),
            (lambda: halvek.filter(len, iter(q)), RuntimeError, "Invalid query object"),
        ]
        for call, error, text in errors:
            raises(error, text, call)
        for call in (lambda: halvek.filter(len), lambda: halvek.filter(len, q, 1), lambda: halvek.filter(len, query=q)):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("no TypeError")
        halvek.close()
        """, tmp_path)


def test_compare_and_signature(tmp_path):
    fresh("""
        import string
        halvek.open("px")
        items = fill(10)
        holder = s.Holder()
        halvek.commit()
        a, b, empty = halvek.find(s.Item), halvek.find(s.Item), halvek.find()
        # (one, other, their distance)
        for one, other, distance in [(a, a, 0.0), (a, b, 0.0), (empty, halvek.find(), 0.0), (empty, a, 1.0),
                                     (a, empty, 1.0)]:
            got = one.compare(other)
            assert type(got) is float and got == distance, (got, distance)
        for args, error, text in [((), TypeError, "Expected exactly one argument"),
                                  ((a, a), TypeError, "Expected exactly one argument"),
                                  ((1,), TypeError, "Expected an ObjectIterable"),
                                  ((iter(a),), TypeError, "Expected an ObjectIterable")]:
            raises(error, text, a.compare, *args)

        signature = a.signature()
        assert signature and set(signature) <= set(string.ascii_uppercase + "234567"), signature
        assert b.signature() == signature and halvek.predicate(s.Item).signature() == signature
        assert halvek.find(s.Holder).signature() not in ("", signature)
        assert empty.signature() == ""
        halvek.close()
        """, tmp_path)


def test_an_iterator_goes_on_across_commits(tmp_path):
    fresh("""
        import itertools, random
        halvek.open("px")
        items = fill(1000)
        before = set(uuids(items))
        rng = random.Random(7)
        it = iter(halvek.find(s.Item))
        assert iter(it) is it
        seen = []
        while True:
            chunk = list(itertools.islice(it, 97))
            if not chunk:
                break
            seen += uuids(chunk)
            for o in rng.sample(items, 20):
                o.n += 1000
            items += [s.Item(5000 + i) for i in range(5)]
            halvek.commit()
        # no result twice, none of those there from the start missed
        assert len(seen) == len(set(seen)) and before <= set(seen), (len(seen), len(before - set(seen)))
        raises(StopIteration, "", next, it)
        halvek.close()
        """, tmp_path)


def test_a_readers_iterator_goes_on_across_its_refresh(tmp_path):
    fresh("""
        import time
        from fresh import FreshProcess
        writer = FreshProcess('''
            import find_shapes as s
            halvek._init(%r, {"autocommit": False})
            halvek.open("px")
            items = [s.Item(i) for i in range(1000)]
            halvek.commit()
            print(",".join(halvek.uuid(o) for o in items), flush=True)
            for line in sys.stdin:
                for o in items[::7]:
                    o.n += 1
                items += [s.Item(5000 + i) for i in range(50)]
                halvek.commit()
                print(halvek.get_state_num("px", True), flush=True)
            halvek.close()
            ''' % root, root)
        before = set(writer.line().split(","))
        halvek.open("px", "r")
        it = iter(halvek.find(s.Item))
        seen = uuids(next(it) for _ in range(10))
        writer.send("change")
        state = int(writer.line())
        deadline = time.monotonic() + 60
        while halvek.get_state_num("px", True) < state:
            assert time.monotonic() < deadline
            halvek.refresh()
        seen += uuids(it)
        assert len(seen) == len(set(seen)) and before <= set(seen), (len(seen), len(before - set(seen)))
        # a query made now reads the refreshed state
        assert len(halvek.find(s.Item)) == 1050
        writer.finish()
        halvek.close()
        """, tmp_path)


def test_a_closed_prefix_refuses_its_queries(tmp_path):
    fresh("""
        halvek.open("px")
        items = fill(20)
        q = halvek.find(s.Item)
        it = iter(q)
        next(it)
        halvek.close("px")
        for use in (iter, len, bool):
            raises(RuntimeError, CLOSED, use, q)
        raises(RuntimeError, CLOSED, next, it)
        # both go after their prefix without error
        del it, q
        halvek.open("py")
        items = fill(3)
        assert len(halvek.find(s.Item)) == 3
        halvek.close()
        """, tmp_path)


def test_access_controlled_classes_need_a_data_filter(tmp_path):
    fresh("""
        halvek.open("px")
        guarded = s.Guarded(1)
        items = fill(3)
        text = "data filter must be initialized before querying an access-controlled type"
        raises(PermissionError, text, halvek.find, s.Guarded)
        raises(PermissionError, text, halvek.find, s.Guarded, prefix="px")
        # a predicate serves data filters: it is not filtered itself
        assert halvek.predicate(s.Guarded).signature()
        assert len(halvek.find(s.Item)) == 3 and len(halvek.find()) == 0
        halvek.close()
        """, tmp_path)


def test_a_stored_query_reads_back(tmp_path):
    fresh("""
        halvek.open("px")
        items = fill(30)
        q = halvek.find(s.Item)
        holders = [s.Holder(q, "whole"), s.Holder(q[2:5], "sliced"), s.Holder(halvek.predicate(s.Item), "predicate")]
        halvek.commit()
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        values = {h.name: h.value for h in halvek.find(s.Holder)}
        whole, sliced, predicate = values["whole"], values["sliced"], values["predicate"]
        q = halvek.find(s.Item)
        model = uuids(q)
        assert type(whole) is halvek.types.ObjectIterable and whole.signature() == q.signature()
        assert uuids(whole) == model and uuids(sliced) == model[2:5]
        raises(PermissionError, "predicate queries cannot be iterated directly", iter, predicate)
        halvek.close()
        """, tmp_path)
