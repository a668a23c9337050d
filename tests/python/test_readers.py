"""Readers in one process following a writer in another: opening what the writer committed,
refresh, wait and _async_wait on its commits. The writer is the writer program (tests/writer);
each reader runs in a fresh interpreter that starts it. Every wait is bounded by a timeout."""
import pytest

import writer_process
from fresh import run_fresh


@pytest.fixture
def root(tmp_path):
    if writer_process.program() is None:
        pytest.skip("the writer program is not built: build the halvek_writer target or set HALVEK_WRITER")
    return str(tmp_path)


def reader(code, root):
    return run_fresh(f"""
        import threading, time
        from writer_process import WriterProcess
        root = {root!r}
        halvek._init(root)
        """ + code, root)


def test_a_reader_opens_what_the_writer_holds(root):
    reader("""
        writer = WriterProcess(root, "px")
        state = writer.commit()
        # a second writer is refused by the lock and changes nothing
        files = sorted(os.listdir(root))
        lock_file = os.path.join(root, "px.hvk.lock")
        raises(RuntimeError, "Failed to aquire lock of: " + lock_file, halvek.open, "px")
        assert sorted(os.listdir(root)) == files, os.listdir(root)
        raises(RuntimeError, "Prefix with name px not found", halvek.get_state_num, "px")
        halvek.open("px", "r")
        assert halvek.get_state_num("px") == state
        writer.quit()
        halvek.close()
        """, root)
    # and a process started afterwards reads the last state
    reader("""
        halvek.open("px", "r")
        assert halvek.get_state_num("px") == halvek.get_state_num("px", True) > 1
        halvek.close()
        """, root)


def test_a_reader_follows_a_writer_on_a_timer(root):
    reader("""
        writer = WriterProcess(root, "px")
        halvek.open("px", "r")
        assert halvek.get_state_num("px", finalized=True) == writer.ready
        assert halvek.refresh() is False
        count = 10
        writer.send("run %d 50" % count)
        last, final, changes = writer.ready, None, 0
        deadline = time.monotonic() + 60
        while last != final:
            assert time.monotonic() < deadline, (last, final)
            before = halvek.get_state_num("px", finalized=True)
            changed = halvek.refresh()
            state = halvek.get_state_num("px", finalized=True)
            # a refresh reports whether the state moved since the last one, also when the refresh
            # thread moved it in between: one that reports nothing found it where the last left it
            assert state >= before >= last and (changed or before == last), (last, before, state, changed)
            changes += changed
            last = state
            while final is None and writer.lines.qsize() >= count:
                committed = [writer.state() for _ in range(count)]
                assert committed == list(range(writer.ready + 1, writer.ready + count + 1)), committed
                final = committed[-1]
        assert changes > 0
        # the writer is idle: nothing changes
        assert halvek.refresh() is False
        assert halvek.get_state_num("px") == final
        writer.quit()
        halvek.close()
        """, root)


def test_refresh_reports_what_the_refresh_thread_took_in_first(root):
    reader("""
        writer = WriterProcess(root, "px")
        halvek.open("px", "r")
        assert halvek.refresh() is False
        for _ in range(5):
            state = writer.commit()
            # the wait resolves once the refresh thread has taken the commit in; the next refresh
            # reports it, once
            assert halvek.wait("px", state, 30000) is True
            assert halvek.get_state_num("px", finalized=True) == state
            assert halvek.refresh() is True
            assert halvek.refresh() is False
        writer.quit()
        halvek.close()
        """, root)


def test_a_blocked_wait_returns_on_the_writers_commit(root):
    reader("""
        writer = WriterProcess(root, "px")
        halvek.open("px", "r")
        state = halvek.get_state_num("px")
        # while the main thread waits without a timeout, another thread runs Python and module
        # calls, then has the writer commit: neither the global lock nor the API lock is held
        ticks = []
        def other():
            for _ in range(20):
                time.sleep(0.005)
                assert halvek.build_flags() == ""
                ticks.append(time.monotonic())
            ticks.append(writer.commit())
        helper = threading.Thread(target=other)
        helper.start()
        assert halvek.wait("px", state + 1) is True
        helper.join(60)
        assert len(ticks) == 21 and ticks[-1] == state + 1, ticks
        assert halvek.get_state_num("px") == state + 1
        writer.quit()
        halvek.close()
        """, root)


def test_async_waits_resolve_on_the_loops_thread(root):
    reader("""
        import asyncio, gc, weakref
        writer = WriterProcess(root, "px")
        halvek.open("px", "r")
        state = halvek.get_state_num("px")
        loop = asyncio.new_event_loop()
        # one future waits for the writer's next commit, on the loop's thread
        future = loop.create_future()
        threads = []
        future.add_done_callback(lambda f: threads.append(threading.get_ident()))
        halvek._async_wait(future, "px", state + 1)
        assert writer.commit() == state + 1
        assert loop.run_until_complete(asyncio.wait_for(future, 60)) is None
        assert threads == [threading.get_ident()]
        # 200 more, only the waits holding them: those the writer's commits reach are resolved
        # and let go by the refresh thread, the others let go when the prefix closes
        resolved, futures = [], []
        for i in range(200):
            f = loop.create_future()
            f.add_done_callback(lambda f: resolved.append(f.result()))
            halvek._async_wait(f, "px", state + 2 + i % 20 if i % 2 == 0 else state + 1000 + i)
            futures.append(weakref.ref(f))
        del f, future
        for _ in range(20):
            writer.commit()
        deadline = time.monotonic() + 60
        while len(resolved) < 100:
            assert time.monotonic() < deadline, len(resolved)
            loop.run_until_complete(asyncio.sleep(0.01))
        halvek.close("px")
        gc.collect()
        assert resolved == [None] * 100
        assert [r for r in futures if r() is not None] == []
        loop.close()
        writer.quit()
        halvek.close()
        """, root)


def test_a_reader_waits_for_each_of_100_states(root):
    reader("""
        writer = WriterProcess(root, "px")
        halvek.open("px", "r")
        first = halvek.get_state_num("px") + 1
        # commits 0 to 20 ms apart, from a fixed seed
        writer.send("run 100 20 42")
        for state in range(first, first + 100):
            assert halvek.wait("px", state, 30000) is True, state
            assert halvek.get_state_num("px") >= state
        assert [writer.state() for _ in range(100)] == list(range(first, first + 100))
        writer.quit()
        halvek.close()
        """, root)
