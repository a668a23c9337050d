"""Read-only sections from Python: what they refuse and where (the thread or asyncio task that
opened them and the tasks made inside, nothing else), the context variable they live in, how
they close (twice, from the wrong task or thread, out of order, by dropping the last reference)
and the refused begin. Each test runs in a fresh interpreter over its own root folder; waits
on threads and tasks are bounded, so a hang fails."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio, contextvars, threading
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
halvek.open("px")
item, root = m.Item(name="x"), m.Root()
FORBIDS = "halvek read_only context forbids mutation"

def section_var():
    # a context lists only the variables set in it
    r = halvek.begin_read_only()
    var = next(v for v in contextvars.copy_context() if v.name == "halvek_read_only_context_ids")
    r.close()
    return var
IDS = section_var()

def on_thread(call):
    out = []
    thread = threading.Thread(target=lambda: out.append(call()))
    thread.start()
    thread.join(60)
    assert not thread.is_alive() and len(out) == 1
    return out[0]

def writable(obj=item):
    try:
        obj.name = "w"
        return True
    except RuntimeError as e:
        assert str(e) == FORBIDS, str(e)
        return False
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code) + "halvek.close()\n", tmp_path)


def test_a_section_refuses_every_mutation_of_its_thread_until_closed(tmp_path):
    fresh("""
        assert not halvek._in_read_only()
        r = halvek.begin_read_only()
        assert type(r) is getattr(halvek.types, "halvek.ReadOnlyContext") and halvek._in_read_only()
        raises(RuntimeError, FORBIDS, setattr, item, "name", "y")
        raises(RuntimeError, FORBIDS, m.Item)
        raises(RuntimeError, FORBIDS, m.Root)  # the singleton exists already
        raises(RuntimeError, FORBIDS, halvek.delete, item)
        assert item.name == "x" and halvek.exists(halvek.uuid(item))
        # another thread runs in a context of its own
        assert on_thread(halvek._in_read_only) is False
        assert on_thread(lambda: writable(m.Item()))

        var, ids = IDS, IDS.get()
        assert type(ids) is tuple and len(ids) == 1
        assert repr(ids[0]).startswith('<capsule object "halvek.ReadOnlyState"')
        nested = halvek.begin_read_only()
        assert var.get()[:1] == ids and len(var.get()) == 2
        nested.close()
        assert var.get() is ids, "closing restores the tuple of before"
        assert halvek._in_read_only()

        r.close()
        assert not halvek._in_read_only() and var.get() == ()
        item.name = "y"
        m.Root()
        r.close()
        assert not halvek._in_read_only() and var.get() == ()

        r = halvek.begin_read_only()
        del r
        assert not halvek._in_read_only() and writable()

        raises(TypeError, "begin_read_only requires no arguments", halvek.begin_read_only, 1)
        raises(TypeError, "_in_read_only requires no arguments", halvek._in_read_only, 1)
        assert var.get() == ()
        # one made by calling the type holds no section
        getattr(halvek.types, "halvek.ReadOnlyContext")().close()
        assert not halvek._in_read_only()
        """, tmp_path)


def test_a_task_made_inside_a_section_is_read_only_until_it_closes(tmp_path):
    fresh("""
        async def probe(log, started, gate):
            log.append((halvek._in_read_only(), writable()))
            started.set()
            await gate.wait()
            log.append((halvek._in_read_only(), writable()))

        def task(log):
            started, gate = asyncio.Event(), asyncio.Event()
            return asyncio.create_task(probe(log, started, gate)), started, gate

        async def closer(r):
            raises(RuntimeError, "unable to close read_only context", r.close)
            return halvek._in_read_only()

        async def main():
            before_log, inside_log = [], []
            before, before_started, before_gate = task(before_log)
            await before_started.wait()
            r = halvek.begin_read_only()
            inside, inside_started, inside_gate = task(inside_log)
            await inside_started.wait()
            before_gate.set()
            await before
            assert before_log == [(False, True), (False, True)], before_log
            # another task cannot close it, and the section stays
            assert await asyncio.create_task(closer(r)) is True
            assert halvek._in_read_only() and not writable()
            r.close()
            assert not halvek._in_read_only()
            inside_gate.set()
            await inside
            assert inside_log == [(True, False), (False, True)], inside_log

        asyncio.run(asyncio.wait_for(main(), 60))
        """, tmp_path)


def test_a_section_closed_out_of_order_or_dropped_elsewhere_ends_alone(tmp_path):
    fresh("""
        # closing the outer section keeps the inner one, still open
        outer, inner = halvek.begin_read_only(), halvek.begin_read_only()
        outer.close()
        assert halvek._in_read_only() and not writable()
        inner.close()
        assert not halvek._in_read_only() and writable()

        # another thread cannot close it; dropping the last reference there ends it
        held = [halvek.begin_read_only()]
        on_thread(lambda: raises(RuntimeError, "unable to close read_only context", held[0].close))
        assert halvek._in_read_only()
        on_thread(held.clear)
        assert not halvek._in_read_only() and writable()
        assert on_thread(halvek._in_read_only) is False
        """, tmp_path)


def test_a_refused_begin_leaves_the_context_variable_as_it_was(tmp_path):
    fresh("""
        def refused():
            IDS.set("not a tuple")
            raises(RuntimeError, "unable to enter read_only context", halvek.begin_read_only)
            assert IDS.get() == "not a tuple" and not halvek._in_read_only() and writable()

        contextvars.copy_context().run(refused)
        r = halvek.begin_read_only()
        assert halvek._in_read_only()
        r.close()
        assert not halvek._in_read_only() and IDS.get() == ()
        """, tmp_path)
