"""Atomic and locked contexts handed to other threads: a context belongs to the thread that opened
it. Its close and cancel on another thread (also from an asyncio task's code run in a worker
thread) are refused, and one dropped on another thread is ended by its own thread's next call,
leaving the store, the section mutexes and autocommit free for what follows. Each test runs in a
fresh interpreter; a hang fails by a thread's join or the interpreter's timeout."""
import textwrap

from test_atomic import fresh

CODE = """
import time
ATOMIC = "hvk.atomic section belongs to another thread: close or cancel it on the thread that opened it"
LOCKED = "hvk.locked section belongs to another thread: close it on the thread that opened it"
halvek.open("px")
o = s.Item(x=1)
halvek.commit()

def committed_after(state):
    # the autocommit thread makes a state after the given one
    deadline = time.monotonic() + 30
    while halvek.get_state_num("px", True) == state:
        assert time.monotonic() < deadline, "no autocommit"
        time.sleep(0.005)
"""

AUTOCOMMIT = '{"autocommit": True, "autocommit_interval": 5}'


def threads(code, tmp_path):
    fresh(CODE + textwrap.dedent(code), tmp_path, config=AUTOCOMMIT)


def test_close_and_cancel_on_another_thread_are_refused(tmp_path):
    threads("""
        c = halvek.begin_atomic()
        o.x = 5
        joined(*in_thread(lambda: raises(RuntimeError, ATOMIC, c.close)))
        joined(*in_thread(lambda: raises(RuntimeError, ATOMIC, c.cancel)))
        # the section is still open, and its own thread ends it
        assert o.x == 5
        c.close()
        joined(*in_thread(lambda: raises(RuntimeError, ATOMIC, c.close)))
        assert o.x == 5

        l = halvek.begin_locked()
        o.x = 6
        state = halvek.get_state_num("px", True)
        joined(*in_thread(lambda: raises(RuntimeError, LOCKED, l.close)))
        assert l.get_mutation_log() == []
        # no autocommit moves the state while the section is open
        expected = [("px", halvek.get_state_num("px"))]
        l.close()
        assert l.get_mutation_log() == expected
        # the section's hold is gone: autocommit runs, and the other thread's own sections work
        committed_after(state)
        def own_sections():
            inner = halvek.begin_locked()
            o.x = 7
            expected = [("px", halvek.get_state_num("px"))]
            inner.close()
            assert inner.get_mutation_log() == expected
            a = halvek.begin_atomic()
            o.x = 8
            a.close()
        joined(*in_thread(own_sections))
        state = halvek.get_state_num("px", True)
        o.x = 9
        committed_after(state)
        halvek.close()
        """, tmp_path)


def test_a_context_dropped_on_another_thread_is_ended_by_its_own(tmp_path):
    threads("""
        box = [halvek.begin_atomic()]
        o.x = 5
        # the other thread lets go of the last reference and goes on at once
        joined(*in_thread(box.clear))
        # the next call of the opening thread cancels the section
        assert o.x == 1
        joined(*in_thread(lambda: setattr(o, "x", 2)))
        assert o.x == 2

        # nested: the outer one dropped elsewhere ends the inner one with it
        outer = halvek.begin_atomic()
        o.x = 3
        inner = halvek.begin_atomic()
        o.x = 4
        box = [outer]
        del outer
        joined(*in_thread(box.clear))
        assert o.x == 2
        inner.close()
        raises(RuntimeError, "atomic 'cancel' failed: operation already completed", inner.cancel)

        box = [halvek.begin_locked()]
        o.x = 10
        state = halvek.get_state_num("px", True)
        joined(*in_thread(box.clear))
        # ended unreported at the next call here, after which autocommit runs again
        assert o.x == 10
        committed_after(state)

        # a context done is simply let go on any thread
        done = [halvek.begin_locked(), halvek.begin_atomic()]
        done[1].close()
        done[0].close()
        joined(*in_thread(done.clear))
        joined(*in_thread(lambda: setattr(o, "x", 11)))
        halvek.commit()
        assert o.x == 11
        halvek.close()
        """, tmp_path)


def test_an_async_context_handed_to_a_worker_thread(tmp_path):
    threads("""
        async def main():
            c = halvek.begin_async_atomic()
            o.x = 5
            await asyncio.to_thread(raises, RuntimeError, ATOMIC, c.close)
            await asyncio.to_thread(raises, RuntimeError, ATOMIC, c.cancel)
            assert o.x == 5
            c.close()
            l = halvek.begin_locked()
            await asyncio.to_thread(raises, RuntimeError, LOCKED, l.close)
            l.close()
            # dropped in the worker thread: the task's next call cancels it
            box = [halvek.begin_async_atomic()]
            o.x = 6
            await asyncio.to_thread(box.clear)
            assert o.x == 5
            # and the store is free for a task on another thread
            await asyncio.to_thread(lambda: asyncio.run(write(7)))
            assert o.x == 7

        async def write(x):
            c = halvek.begin_async_atomic()
            o.x = x
            c.close()

        asyncio.run(main())
        halvek.commit()
        halvek.close()
        """, tmp_path)
