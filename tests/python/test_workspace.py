"""Starting, opening, committing, closing and dropping the store. Each test runs in a fresh
interpreter over its own root folder, as the workspace is one per process."""
import os

from fresh import run_fresh


def test_configuration(tmp_path):
    run_fresh(f"""
        root = {str(tmp_path)!r}
        # nothing is needed before a workspace exists, and nothing is touched
        raises(RuntimeError, "halvek not initialized", halvek.commit)
        raises(RuntimeError, "halvek not initialized", halvek.get_config)
        raises(RuntimeError, "halvek not initialized", halvek.refresh)
        raises(TypeError, "Invalid argument type: config", halvek._init, root, None)
        raises(TypeError, "Invalid argument type: path", halvek._init, 5)
        raises(TypeError, "Invalid argument type: flags", halvek._init, root, {{}}, None)
        raises(TypeError, "Invalid argument type: flags", halvek._init, lock_flags=[])
        given = {{"cache_size": 1, "junk": 2}}
        halvek._init(root, given)
        config = halvek.get_config()
        expected = {{"cache_size": 1, "lang_cache_size": 1024, "autocommit": True, "autocommit_interval": 367}}
        assert config == expected and list(config) == list(expected), config
        assert config is not halvek.get_config()
        config["cache_size"] = 5
        assert halvek.get_config()["cache_size"] == 1
        assert given == {{"cache_size": 1, "junk": 2}}
        raises(RuntimeError, "halvek already initialized", halvek._init, root)
        halvek.close()
        raises(RuntimeError, "halvek not initialized", halvek.get_config)
        halvek._init(root)
        assert halvek.get_config()["cache_size"] == 2147483648
        halvek.close()
        # open makes a workspace with the default configuration
        halvek.open("px")
        assert halvek.get_config() == {{"cache_size": 2147483648, "lang_cache_size": 1024, "autocommit": True,
                                        "autocommit_interval": 367}}
        halvek.close()
        """, tmp_path)


def test_files(tmp_path):
    root = str(tmp_path)
    run_fresh(f"""
        root = {root!r}
        halvek._init(root)
        raises(TypeError, "Invalid argument type: slab_size", halvek.open, "px", "rw", None, "1", [])
        raises(TypeError, "Invalid argument type: lock_flags", halvek.open, "px", "rw", None, 1, [], "x")
        raises(TypeError, "Invalid argument type: meta_io_step_size", halvek.open, "px", meta_io_step_size="x")
        raises(TypeError, "Invalid argument type: page_io_step_size", halvek.open, "px", page_io_step_size=1.5)
        raises(RuntimeError, "Invalid access type: rx", halvek.open, "px", "rx")
        # a core error reaches Python with its description only, not its log text
        raises(RuntimeError, "Invalid prefix name: '///", halvek.open, "///")
        assert os.listdir(root) == [], os.listdir(root)
        before = sorted(os.listdir(root))
        try:
            halvek.open("nope", "r")
        except RuntimeError:
            pass
        else:
            raise AssertionError("a missing prefix opened read-only")
        assert sorted(os.listdir(root)) == before
        halvek.open("px")
        assert sorted(os.listdir(root)) == ["px.hvk", "px.hvk.lock"], os.listdir(root)
        halvek.commit()
        halvek.commit("px")
        raises(RuntimeError, "Prefix with name nope not found", halvek.commit, "nope")
        halvek.open("wx", "w")
        halvek.commit("wx")
        halvek.close("wx")
        halvek.close()
        """, tmp_path)
    run_fresh(f"""
        root = {root!r}
        halvek._init(root)
        halvek.open("px", "r")
        raises(RuntimeError, "Prefix: px is not opened as read/write", halvek.commit, "px")
        assert halvek.refresh() is False
        assert halvek.refresh(1, 2) is False
        halvek.close("px")
        for flag in (True, False):
            assert halvek.drop("missing", flag) is None
        raises(TypeError, "Invalid argument type", halvek.drop, 5)
        halvek.drop("px")
        assert not os.path.exists(os.path.join(root, "px.hvk")), os.listdir(root)
        halvek.clear_cache()
        halvek.close()
        raises(RuntimeError, "halvek not initialized", halvek.clear_cache)
        """, tmp_path)


def test_state_numbers_and_wait(tmp_path):
    root = str(tmp_path)
    out = run_fresh(f"""
        root = {root!r}
        raises(ValueError, "state number have to be greater than 0", halvek.wait, "px", 0)
        raises(ValueError, "state number exceeds maximum allowed value", halvek.wait, "px", 2**32)
        raises(ValueError, "timeout have to be a positive integer", halvek.wait, "px", 1, -1)
        raises(ValueError, "state number exceeds maximum allowed value", halvek.wait, "px", 2**32, -1)
        raises(RuntimeError, "halvek not initialized", halvek.wait, "px", 1, 10)
        raises(RuntimeError, "halvek not initialized", halvek.get_state_num)
        halvek._init(root)
        halvek.open("px", "rw")
        raises(RuntimeError, "wait() not supported for read-write prefix", halvek.wait, "px", 1, 10)
        halvek.commit()
        print(halvek.get_state_num("px"), halvek.get_state_num(), halvek.get_state_num(finalized=True))
        raises(RuntimeError, "Prefix with name nope not found", halvek.get_state_num, "nope")
        halvek.close()
        """, tmp_path)
    written = [int(n) for n in out.split()]
    assert written[0] == written[1] and written[0] >= 1, written
    run_fresh(f"""
        import threading, time
        root = {root!r}
        halvek._init(root)
        halvek.open("px", "r")
        state = halvek.get_state_num("px")
        assert state == {written[2]}, (state, {written!r})
        # a state reached already answers at once, an unreached one at its timeout
        assert halvek.wait("px", state) is True
        assert halvek.wait("px", state, 100) is True
        # another thread runs while the wait blocks: its ticks fall inside the wait
        ticks = []
        def tick():
            for _ in range(5):
                time.sleep(0.01)
                ticks.append(time.monotonic())
        ticker = threading.Thread(target=tick)
        start = time.monotonic()
        ticker.start()
        assert halvek.wait("px", state + 1, 100) is False
        end = time.monotonic()
        ticker.join()
        assert 0.09 <= end - start <= 0.4, end - start
        assert any(t < end for t in ticks), (ticks, end)
        # a prefix not yet open is opened read-only
        halvek.close("px")
        assert halvek.wait("px", 1, 10) is True
        halvek.close()
        """, tmp_path)


def test_async_wait(tmp_path):
    root = str(tmp_path)
    run_fresh(f"""
        import asyncio, threading
        root = {root!r}
        halvek._init(root)
        halvek.open("px", "rw")
        halvek.commit()
        halvek.close("px")
        loop = asyncio.new_event_loop()
        raises(RuntimeError, "async_wait() requires prefix to be opened", halvek._async_wait, loop.create_future(),
               "px", 1)
        raises(ValueError, "state number have to be greater than 0", halvek._async_wait, None, "px", 0)
        halvek.open("px", "r")
        state = halvek.get_state_num("px")
        # a state reached already resolves on the loop's next run, on the loop's thread
        future = loop.create_future()
        threads = []
        future.add_done_callback(lambda f: threads.append(threading.get_ident()))
        assert halvek._async_wait(future, "px", state) is None
        assert not future.done()
        assert loop.run_until_complete(asyncio.wait_for(future, 10)) is None
        assert threads == [threading.get_ident()]
        # one never reached is released with its prefix
        pending = loop.create_future()
        halvek._async_wait(pending, "px", state + 1)
        halvek.close()
        loop.close()
        assert not pending.done()
        raises(RuntimeError, "halvek not initialized", halvek.set_cache_size, 10)
        raises(TypeError, "Invalid argument type", halvek.set_cache_size, "x")
        """, tmp_path)


def test_exit_without_close_commits_open_prefixes(tmp_path):
    # autocommit is off, so only the close at exit can write what was left uncommitted; an exit
    # handler registered after the import still runs with the workspace open
    out = run_fresh(f"""
        import atexit, memo_shapes as s
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        halvek.open("qx")
        other = s.Item(n=7)
        halvek.open("px")
        kept = s.Item(n=1)
        halvek.commit()
        kept.n = 2
        root = s.Root()
        root.child = s.Item(n=3)
        loose = s.Item(n=4)
        def late():
            root.late = s.Item(n=5)
        atexit.register(late)
        print(halvek.get_state_num("px", True), halvek.uuid(kept), halvek.uuid(loose), halvek.uuid(other))
        """, tmp_path)
    state, kept, loose, other = out.split()
    run_fresh(f"""
        import memo_shapes as s
        halvek._init({str(tmp_path)!r})
        halvek.open("qx", "r")
        halvek.open("px", "r")
        assert halvek.get_state_num("px") > {state}
        root = halvek.find_singleton(s.Root)
        got = [halvek.fetch(u).n for u in ({kept!r}, {loose!r}, {other!r})] + [root.child.n, root.late.n]
        assert got == [2, 4, 7, 3, 5], got
        halvek.close()
        """, tmp_path)


def test_empty_prefix_file(tmp_path):
    # a creation killed before it wrote the file's header leaves it empty: a writer creates it
    # again, a reader still refuses it
    root = str(tmp_path)
    open(os.path.join(root, "px.hvk"), "wb").close()
    run_fresh(f"""
        import memo_shapes as s
        root = {root!r}
        file = os.path.join(root, "px.hvk")
        halvek._init(root, {{"autocommit": False}})
        raises(RuntimeError, "Not a halvek file: " + file, halvek.open, "px", "r")
        assert os.path.getsize(file) == 0
        halvek.open("px")
        root_object = s.Root()
        root_object.child = s.Item(n=3)
        halvek.commit()
        assert halvek.get_state_num("px", True) > 0
        halvek.close()
        """, tmp_path)
    run_fresh(f"""
        import memo_shapes as s
        halvek._init({root!r})
        halvek.open("px", "r")
        assert halvek.find_singleton(s.Root).child.n == 3
        halvek.close()
        """, tmp_path)
