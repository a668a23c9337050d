"""Atomic and locked contexts from Python: cancel and close of nested atomic contexts on the same
Python objects, their errors, asyncio tasks and threads against an open atomic context, what a
second process reads after cancelled and closed ones, the mutation logs of locked sections and
their hold on autocommit, and the calls made from user code inside another halvek call. Each test
runs in fresh interpreters over its own root folder; a hang fails by the interpreter's timeout."""
import json
import os
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio, threading
import atomic_shapes as s
root = {root!r}
halvek._init(root, {config})
OTHER_TASK = "hvk.async_atomic is active in another asyncio task; use hvk.async_atomic() to serialize halvek mutations"
OWNER_CHANGED = "hvk atomic owner changed during nested atomic operation"

def in_thread(target):
    # runs target in a thread and fails instead of hanging
    errors = []
    def run():
        try:
            target()
        except BaseException as e:
            errors.append(e)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, errors

def churning():
    # another thread loops atomic contexts, each with a write; like the autocommit cycle, it holds
    # the atomic mutex and waits for the API mutex
    stop = threading.Event()
    def churn():
        busy = s.Item(n=0)
        while not stop.is_set():
            c = halvek.begin_atomic()
            busy.n += 1
            c.close()
    return (stop,) + in_thread(churn)

def joined(thread, errors, timeout=60):
    thread.join(timeout)
    assert not thread.is_alive(), "the thread hangs"
    if errors:
        raise errors[0]
"""


def fresh(code, tmp_path, config='{"autocommit": False}', timeout=120):
    return run_fresh(PRELUDE.format(root=str(tmp_path), config=config) + textwrap.dedent(code), tmp_path, timeout)


def test_cancel_and_close_of_nested_contexts(tmp_path):
    fresh("""
        halvek.open("px")
        o = s.Item(x=1)
        c = halvek.begin_atomic()
        assert type(c) is getattr(halvek.types, "halvek.AtomicContext")
        o.x = 5
        assert o.x == 5
        c.cancel()
        assert o.x == 1, "the same object reads the value of before"

        # cancelling the inner keeps what the outer changed before it
        outer = halvek.begin_atomic()
        o.x = 2
        inner = halvek.begin_atomic()
        o.x = 3
        o.y = 9
        inner.cancel()
        assert o.x == 2 and not hasattr(o, "y")
        outer.close()
        assert o.x == 2

        # cancelling the outer after the inner's close drops both
        outer = halvek.begin_atomic()
        o.x = 4
        inner = halvek.begin_atomic()
        o.x = 6
        created = s.Item(x=7)
        created_id = halvek.uuid(created)
        inner.close()
        assert o.x == 6
        outer.cancel()
        assert o.x == 2 and not halvek.exists(created_id)

        # ending an outer context first ends the inner ones still open the same way
        for end, kept in (("cancel", 2), ("close", 31)):
            outer = halvek.begin_atomic()
            o.x = 30
            inner = halvek.begin_atomic()
            o.x = 31
            getattr(outer, end)()
            assert o.x == kept
            inner.close()
            raises(RuntimeError, "atomic 'cancel' failed: operation already completed", inner.cancel)
        outer = halvek.begin_atomic()
        inner = halvek.begin_atomic()
        o.x = 32
        del outer
        assert o.x == 31
        inner.close()
        o.x = 2

        c = halvek.begin_atomic()
        o.x = 8
        raises(RuntimeError, "hvk.commit cannot run inside an active hvk.atomic", halvek.commit)
        c.close()
        c.close()
        raises(RuntimeError, "atomic 'cancel' failed: operation already completed", c.cancel)
        assert o.x == 8

        for call in (halvek.begin_atomic, halvek.begin_async_atomic):
            raises(TypeError, "beginAtomic requires no arguments", call, 1)
        raises(TypeError, "beginLocked allows no arguments", halvek.begin_locked, 1)
        raises(TypeError, "_in_async_task requires no arguments", halvek._in_async_task, 1)
        raises(RuntimeError, "hvk.async_atomic requires a running asyncio task", halvek.begin_async_atomic)
        assert halvek._in_async_task() is False

        # a context dropped without close is cancelled, and the store is free for other threads
        c = halvek.begin_atomic()
        o.x = 100
        del c
        assert o.x == 8
        joined(*in_thread(lambda: setattr(o, "x", 9)))
        assert o.x == 9
        halvek.commit()
        halvek.close()
        """, tmp_path)


def test_a_reopen_sees_only_what_closed_contexts_changed(tmp_path):
    kept, dropped = fresh("""
        halvek.open("px")
        kept = s.Item(x=1)
        halvek.commit()
        c = halvek.begin_atomic()
        kept.x = 2
        kept.gone = "cancelled"
        dropped = halvek.uuid(s.Item(x=3))
        c.cancel()
        c = halvek.begin_atomic()
        kept.y = 4
        c.close()
        halvek.commit()
        print(halvek.uuid(kept), dropped)
        halvek.close()
        """, tmp_path).split()
    fresh(f"""
        halvek.open("px", "r")
        kept = halvek.fetch({kept!r})
        assert (kept.x, kept.y) == (1, 4) and not hasattr(kept, "gone")
        assert not halvek.exists({dropped!r})
        halvek.close()
        """, tmp_path)


def test_an_async_context_belongs_to_its_task(tmp_path):
    kept = fresh("""
        halvek.open("px")
        o = s.Item(x=1)
        pending = s.Frozen(5)

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            o.x = 10
            opened.set()
            await done.wait()
            o.x = 11
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            assert halvek._in_async_task() and o.x == 10, "reads pass"
            raises(RuntimeError, OTHER_TASK, setattr, o, "x", 12)
            raises(RuntimeError, OWNER_CHANGED, halvek.begin_async_atomic)
            # creations too: they would vanish with the owner's cancel
            raises(RuntimeError, OTHER_TASK, s.Item)
            raises(RuntimeError, OTHER_TASK, halvek.uuid, pending)
            raises(RuntimeError, OTHER_TASK, halvek.hash, s.Hooked)
            assert halvek.hash(7) == 7
            raises(RuntimeError, OTHER_TASK, halvek.commit)
            done.set()

        async def main():
            raises(RuntimeError, "hvk.atomic is synchronous; use hvk.async_atomic() inside asyncio tasks",
                   halvek.begin_atomic)
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))
            assert o.x == 1
            # the refused calls left nothing open: another task writes and opens freely
            async def after():
                o.x = 2
                c = halvek.begin_async_atomic()
                o.z = 3
                c.close()
                return halvek.uuid(pending)
            return await asyncio.create_task(after())

        pending_id = asyncio.run(main())
        assert (o.x, o.z) == (2, 3)
        halvek.commit()
        print(halvek.uuid(o), pending_id)
        halvek.close()
        """, tmp_path).split()
    fresh(f"""
        halvek.open("px", "r")
        o, pending = halvek.fetch({kept[0]!r}), halvek.fetch({kept[1]!r})
        assert (o.x, o.z, pending.x) == (2, 3, 5)
        halvek.close()
        """, tmp_path)


def test_another_threads_write_waits_for_the_context(tmp_path):
    fresh("""
        halvek.open("px")
        o = s.Item(x=1)
        c = halvek.begin_atomic()
        o.x = 5
        started, written = threading.Event(), threading.Event()
        def write():
            started.set()
            o.x = 7
            written.set()
        thread, errors = in_thread(write)
        started.wait()
        # with the write let in, it would be part of the context and go with its cancel
        assert not written.wait(0.3), "the write waits for the context's end"
        assert o.x == 5
        c.cancel()
        joined(thread, errors)
        assert o.x == 7
        halvek.close()
        """, tmp_path)


def test_locked_sections_log_their_prefixes(tmp_path):
    fresh("""
        halvek.open("py")
        other = s.Item(x=0)
        halvek.open("px")
        o = s.Item(x=1)
        l = halvek.begin_locked()
        assert type(l) is getattr(halvek.types, "halvek.LockedContext")
        assert l.get_mutation_log() == []
        o.x = 2
        assert l.get_mutation_log() == [], "filled at close"
        l.close()
        [(name, state)] = l.get_mutation_log()
        assert name == "px" and type(state) is int
        raises(RuntimeError, "locked context already closed", l.close)
        assert l.get_mutation_log() == [(name, state)]

        l = halvek.begin_locked()
        l.close()
        assert l.get_mutation_log() == []

        # nested sections log the prefixes changed while each was open
        outer = halvek.begin_locked()
        o.x = 3
        inner = halvek.begin_locked()
        other.x = 1
        inner.close()
        assert [n for n, _ in inner.get_mutation_log()] == ["py"]
        done = halvek.begin_locked()
        done.close()
        raises(RuntimeError, "locked context already closed", done.close)
        outer.close()
        assert sorted(n for n, _ in outer.get_mutation_log()) == ["px", "py"]
        halvek.close()
        """, tmp_path)


def test_no_autocommit_inside_a_locked_section(tmp_path):
    fresh("""
        import time
        halvek.open("px")
        initial = halvek.get_state_num("px", True)
        o = s.Item(x=1)

        def committed_after(state):
            deadline = time.monotonic() + 30
            while halvek.get_state_num("px", True) == state:
                assert time.monotonic() < deadline, "no autocommit"
                time.sleep(0.005)

        committed_after(initial)
        l = halvek.begin_locked()
        o.x = 2
        state = halvek.get_state_num("px", True)
        time.sleep(0.2)
        assert halvek.get_state_num("px", True) == state, "a commit inside the section"
        l.close()
        committed_after(state)
        halvek.close()
        """, tmp_path, config='{"autocommit": True, "autocommit_interval": 5}')


def test_writes_and_sections_from_user_code_inside_a_halvek_call(tmp_path):
    fresh("""
        halvek.open("px")
        s.Counter()
        halvek.commit()
        stop, churner, churn_errors = churning()

        def reopened():
            # its migration writes a field from inside find_singleton
            halvek.clear_cache()
            return halvek.find_singleton(s.Counter)

        def atomic():
            halvek.begin_atomic().close()

        def locked():
            halvek.begin_locked().close()

        outcomes = {}
        for name, call in (("hvk.atomic", atomic), ("hvk.locked", locked), ("hvk.commit", halvek.commit)):
            def hook():
                try:
                    call()
                    outcomes[name, "ok"] = outcomes.get((name, "ok"), 0) + 1
                except RuntimeError as e:
                    assert str(e) == name + " cannot wait inside another halvek call: the store is busy", e
                    outcomes[name, "busy"] = outcomes.get((name, "busy"), 0) + 1
            s.HOOK[0] = hook
            for _ in range(200):
                s.Hooked()
                runs = reopened().runs
        s.HOOK[0] = lambda: None

        async def in_task():
            def hook():
                try:
                    halvek.begin_async_atomic().close()
                except RuntimeError as e:
                    assert str(e) == "hvk.async_atomic cannot wait inside another halvek call: the store is busy", e
            s.HOOK[0] = hook
            for _ in range(200):
                s.Hooked()
            s.HOOK[0] = lambda: None
        asyncio.run(in_task())
        stop.set()
        joined(churner, churn_errors)
        assert reopened().runs == runs + 1
        assert all(outcomes.get((name, "ok")) for name in ("hvk.atomic", "hvk.locked", "hvk.commit")), outcomes
        print(outcomes)
        halvek.close()
        """, tmp_path, config='{"autocommit": True, "autocommit_interval": 1}', timeout=240)


def test_locked_sections_inside_atomic_contexts_under_autocommit(tmp_path):
    fresh("""
        halvek.open("px")
        o = s.Item(x=0)
        for i in range(500):
            c = halvek.begin_atomic()
            outer = halvek.begin_locked()
            inner = halvek.begin_locked()
            o.x = i
            inner.close()
            outer.close()
            c.close()
            assert [n for n, _ in inner.get_mutation_log()] == ["px"]
        assert o.x == 499
        halvek.close()
        """, tmp_path, config='{"autocommit": True, "autocommit_interval": 1}')


def test_stress_threads_and_tasks_mix_contexts_under_autocommit(tmp_path):
    seconds = float(os.environ.get("HALVEK_STRESS_SECONDS", "8"))
    out = fresh(f"""
        import json, random, time
        halvek.open("px")
        deadline = time.monotonic() + {seconds}
        kept, vanished = {{}}, []
        # objects no stored object refers to live while Python holds them
        alive = []
        guard = threading.Lock()

        def sync_worker(seed):
            rnd = random.Random(seed)
            o = s.Item(v=0)
            value, mine, gone = 0, {{}}, []
            while time.monotonic() < deadline:
                op = rnd.randrange(6)
                if op == 0:
                    value += 1
                    o.v = value
                elif op == 1:
                    c = halvek.begin_atomic()
                    value += 1
                    o.v = value
                    made = s.Item(v=value)
                    mine[halvek.uuid(made)] = value
                    alive.append(made)
                    c.close()
                elif op == 2:
                    c = halvek.begin_atomic()
                    o.v = -1
                    gone.append(halvek.uuid(s.Item(v=-1)))
                    c.cancel()
                    assert o.v == value
                elif op == 3:
                    l = halvek.begin_locked()
                    value += 1
                    o.v = value
                    l.close()
                    assert "px" in [n for n, _ in l.get_mutation_log()]
                elif op == 5:
                    r = halvek.begin_read_only()
                    try:
                        o.v = -1
                        raise AssertionError("a write passed a read-only section")
                    except RuntimeError as e:
                        assert "read_only context forbids mutation" in str(e), e
                    finally:
                        r.close()
                    assert o.v == value
                else:
                    outer = halvek.begin_atomic()
                    value += 1
                    o.v = value
                    inner = halvek.begin_atomic()
                    o.v = -1
                    inner.cancel()
                    assert o.v == value
                    outer.close()
            mine[halvek.uuid(o)] = value
            alive.append(o)
            with guard:
                kept.update(mine)
                vanished.extend(gone)

        REFUSED = (OTHER_TASK, OWNER_CHANGED)

        async def task_worker(seed, o):
            rnd = random.Random(seed)
            value = 0
            while time.monotonic() < deadline:
                op = rnd.randrange(3)
                try:
                    if op == 0:
                        o.v = value + 1
                        value += 1
                    elif op == 1:
                        c = halvek.begin_async_atomic()
                        o.v = value + 1
                        await asyncio.sleep(0)
                        if rnd.randrange(2):
                            c.close()
                            value += 1
                        else:
                            c.cancel()
                            assert o.v == value
                    else:
                        l = halvek.begin_locked()
                        try:
                            o.v = value + 1
                            value += 1
                        finally:
                            l.close()
                except RuntimeError as e:
                    assert str(e) in REFUSED, e
                await asyncio.sleep(0)
            return value

        def tasks():
            objects = [s.Item(v=0), s.Item(v=0)]
            async def main():
                return await asyncio.gather(*(task_worker(10 + i, o) for i, o in enumerate(objects)))
            values = asyncio.run(main())
            alive.extend(objects)
            with guard:
                kept.update({{halvek.uuid(o): v for o, v in zip(objects, values)}})

        workers = [in_thread(lambda i=i: sync_worker(i)) for i in range(3)] + [in_thread(tasks)]
        for thread, errors in workers:
            joined(thread, errors, timeout=120)
        halvek.commit()
        halvek.close()
        print(json.dumps([kept, vanished]))
        """, tmp_path, config='{"autocommit": True, "autocommit_interval": 1}', timeout=240)
    kept, vanished = json.loads(out)
    # a cancelled object's id is never issued again
    assert not set(vanished) & set(kept)
    assert len(kept) > 5
    (tmp_path / "ids.json").write_text(out)
    fresh("""
        import json
        halvek.open("px", "r")
        with open(os.path.join(root, "ids.json")) as ids:
            kept, vanished = json.load(ids)
        for uid, value in kept.items():
            assert halvek.fetch(uid).v == value, (uid, value)
        assert not any(halvek.exists(uid) for uid in vanished)
        halvek.close()
        """, tmp_path)


def test_close_inside_an_open_context_is_refused(tmp_path):
    refused = "hvk.close cannot run inside an active hvk.atomic"
    kept = fresh(f"""
        halvek.open("rx")
        halvek.commit()
        halvek.close("rx")
        halvek.open("rx", "r")
        halvek.open("px")
        o = s.Item(x=1)
        halvek.commit()
        u, state = halvek.uuid(o), halvek.get_state_num("px", True)
        c = halvek.begin_atomic()
        o.x = 2
        for call in (halvek.close, lambda: halvek.close("px")):
            raises(RuntimeError, {refused!r}, call)
        # the refusals changed nothing: the section goes on, a read-only prefix may close
        assert o.x == 2 and halvek.get_state_num("px", True) == state
        o.y = 3
        halvek.close("rx")
        c.close()
        c = halvek.begin_atomic()
        o.x = 4
        c.cancel()
        halvek.close()

        halvek._init(root, {{"autocommit": False}})
        halvek.open("px", "r")
        o = halvek.fetch(u)
        assert (o.x, o.y) == (2, 3)
        halvek.close()
        print(u)
        """, tmp_path).strip()
    fresh(f"""
        halvek.open("px", "r")
        o = halvek.fetch({kept!r})
        assert (o.x, o.y) == (2, 3)
        halvek.close()
        """, tmp_path)
