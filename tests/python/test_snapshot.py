"""Snapshots: snapshot() and get_snapshot_of() give read-only views of the workspace at a committed
state; what is fetched, tested and found through one shows that state whatever the head does after.
A snapshot released by its with-block refuses every use, and its queries fail once nothing holds
the view; one over the head workspace never closes it. Each test runs in fresh interpreters over its
own root folder; the memo types come from find_shapes, so that every process finds the same classes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import threading, time
import find_shapes as s
root = {root!r}
halvek._init(root, {{"autocommit": False}})
halvek.open("px")
CLOSED = "ObjectIterator is no longer accessible (prefix or snapshot closed)"
GONE = "Instance of type: hvk::Snapshot is no longer accessible"

def uuids(objects):
    return [halvek.uuid(o) for o in objects]

def committed():
    halvek.commit()
    return halvek.get_state_num("px", True)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_a_snapshot_shows_the_state_it_was_taken_at(tmp_path):
    fresh("""
        o = s.Item(0)
        halvek.tags(o).add("a")
        u = halvek.uuid(o)
        first = committed()
        old = halvek.snapshot()
        o.n = 1
        halvek.tags(o).remove("a")
        halvek.tags(o).add("b")
        later = s.Item(7)
        committed()
        assert old.fetch(u).n == 0 and halvek.fetch(u).n == 1
        assert old.fetch(s.Item, u) is old.fetch(u, s.Item) is old.fetch(id=u)
        assert old.exists(u) and old.exists(u, s.Item) and not old.exists(halvek.uuid(later))
        assert halvek.exists(halvek.uuid(later))
        assert uuids(old.find(s.Item, "a")) == [u] and len(old.find(s.Item, "b")) == 0
        assert uuids(halvek.find(s.Item, "b")) == [u]
        assert "px" in old and "nope" not in old and len(old) == 1
        assert old.get_state_num() == old.get_state_num(prefix="px") == first
        # a query found through the snapshot keeps it alive, and so does a pass over it or a
        # query made from it
        query = old.find(s.Item)
        del old
        assert [item.n for item in query] == [0]
        assert [item.n for item in halvek.snapshot(first).find(s.Item)] == [0]
        assert [item.n for item in halvek.filter(bool, halvek.snapshot(first).find(s.Item))] == [0]

        # each commit a state: every way of asking for one shows it
        states = {}
        for n in (2, 3, 4):
            o.n = n
            states[committed()] = n
        for state, n in states.items():
            for snapshot in (halvek.snapshot(state), halvek.snapshot(state_num=state), halvek.snapshot({"px": state}),
                             halvek.snapshot(prefix_state_nums={"px": state}), halvek.snapshot(None, {"px": state})):
                assert snapshot.fetch(u).n == n and snapshot.get_state_num() == state
                # an object read through a snapshot tells that snapshot
                read = snapshot.fetch(u)
                again = halvek.get_snapshot_of(read)
                assert again.fetch(u) is read and again.get_state_num() == state
        # an argument of another kind asks for nothing
        other = halvek.snapshot(1.5)
        assert other.fetch(u).n == 4 and other.get_state_num() == max(states)
        # a head object's snapshot is the head itself
        head = halvek.get_snapshot_of(o)
        assert head.fetch(u) is o and "px" in head
        halvek.close()
        """, tmp_path)


def test_bad_snapshot_arguments_are_refused_and_change_nothing(tmp_path):
    fresh("""
        o = s.Item(1)
        u = halvek.uuid(o)
        state = committed()
        snapshot = halvek.snapshot()
        frozen = "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)"
        errors = [
            (lambda: halvek.snapshot(5, 6), TypeError, "Duplicate state_num argument"),
            (lambda: halvek.snapshot({"a": 1}, {"a": 2}), TypeError,
             "Conflicting state numbers requested for the same prefix: a"),
            (lambda: halvek.snapshot({"a": "x"}), TypeError, "Invalid argument type"),
            (lambda: halvek.snapshot({1: 1}), TypeError, "Invalid argument type"),
            (lambda: halvek.snapshot(5, frozen=True), RuntimeError, frozen),
            (lambda: halvek.snapshot({"px": 1}, frozen=True), RuntimeError, frozen),
            (lambda: halvek.snapshot(x=1), TypeError, "Invalid arguments"),
            (lambda: halvek.snapshot(1, 2, 3, 4), TypeError, "Invalid arguments"),
            (lambda: snapshot.fetch(u, "T"), TypeError, "Invalid argument type: type"),
            (lambda: snapshot.fetch(), TypeError, "Invalid arguments"),
            (lambda: snapshot.fetch(identifier=u), TypeError, "Invalid arguments"),
            (lambda: snapshot.exists(u, 5), TypeError, "Invalid argument type: type"),
            (lambda: snapshot.get_state_num(prefix="nope"), RuntimeError, "Prefix with name nope not found"),
            (lambda: snapshot.get_state_num(prefix=5), RuntimeError, "Invalid argument type"),
            (lambda: snapshot.find(s.Item, prefix=1), TypeError,
             "find() argument 'prefix' must be str or bytes, not int"),
            (lambda: 1 in snapshot, TypeError, "Prefix name must be a string"),
            (lambda: halvek.get_snapshot_of(1), TypeError, "Invalid argument type (must be a memo object)"),
            (lambda: halvek.get_snapshot_of(), TypeError, "get_snapshot_of requires exactly 1 argument"),
            (lambda: halvek.get_snapshot_of(o, o), TypeError, "get_snapshot_of requires exactly 1 argument"),
            # a view opens its prefixes when first used: a state that does not exist is refused there
            (lambda: halvek.snapshot(state + 5).fetch(u), RuntimeError,
             "Requested state number is not available (px): %d" % (state + 5)),
            (lambda: halvek.snapshot({"px": state + 5}).get_state_num(), RuntimeError,
             "Requested state number is not available (px): %d" % (state + 5)),
        ]
        for call, error, text in errors:
            raises(error, text, call)
        assert halvek.get_state_num("px", True) == state and snapshot.fetch(u).n == 1
        assert not halvek.commit() or halvek.get_state_num("px", True) == state
        halvek.close()
        """, tmp_path)


def test_a_frozen_snapshot_is_the_live_head_view(tmp_path):
    fresh("""
        o = s.Item(1)
        u = halvek.uuid(o)
        committed()
        raises(RuntimeError, "Frozen head snapshot not available", halvek.snapshot, frozen=True)
        head = halvek.snapshot()
        frozen = halvek.snapshot(frozen=True)
        o.n = 2
        committed()
        assert frozen.fetch(u) is head.fetch(u) and frozen.fetch(u).n == 1
        halvek.close()
        """, tmp_path)


def test_a_released_snapshot_refuses_and_its_queries_end_with_the_view(tmp_path):
    fresh("""
        o = s.Item(1)
        u = halvek.uuid(o)
        committed()
        with halvek.snapshot() as released:
            query = released.find(s.Item)
            kept = halvek.get_snapshot_of(released.fetch(u))
        for call in (lambda: released.fetch(u), lambda: released.exists(u), lambda: len(released),
                     lambda: "px" in released, released.get_state_num, released.close, released.find):
            raises(RuntimeError, GONE, call)
        # another holder keeps the view, and the query with it
        assert [item.n for item in query] == [1]
        del kept
        raises(RuntimeError, CLOSED, list, query)
        raises(RuntimeError, CLOSED, len, query)

        # close ends the view for every holder
        view = halvek.snapshot(halvek.get_state_num("px", True))
        query = view.find(s.Item)
        other = halvek.get_snapshot_of(view.fetch(u))
        view.close()
        raises(RuntimeError, CLOSED, list, query)
        assert halvek.fetch(u).n == 1
        halvek.close()
        """, tmp_path)


def test_a_snapshot_of_the_head_does_not_close_it(tmp_path):
    fresh("""
        o = s.Item(1)
        u = halvek.uuid(o)
        committed()
        head = halvek.get_snapshot_of(o)
        raises(RuntimeError, "Cannot close the head workspace through a snapshot; use close()", head.close)
        with head:
            pass
        o.n = 2
        committed()
        assert halvek.fetch(u).n == 2 and len(halvek.find(s.Item)) == 1
        halvek.close()
        """, tmp_path)


def test_releasing_and_sharing_a_snapshot_wait_for_another_threads_atomic_section(tmp_path):
    fresh("""
        o = s.Item(1)
        committed()
        for name, step in (("release", lambda held: held.pop(0)),
                           ("share", lambda held: held.append(halvek.get_snapshot_of(held[1])))):
            view = halvek.snapshot(halvek.get_state_num("px", True))
            held = [view, view.fetch(halvek.uuid(o))]
            del view
            order = []
            def other():
                step(held)
                order.append(name)
            section = halvek.begin_atomic()
            # a section that has written owns the store
            o.n += 1
            thread = threading.Thread(target=other)
            thread.start()
            # the other thread's call waits for the section's end (it can only pass early)
            thread.join(0.3)
            order.append("section closed")
            section.close()
            thread.join(60)
            assert order == ["section closed", name], order
            del held
        halvek.close()
        """, tmp_path)


def test_a_readers_snapshot_holds_its_state_across_a_writers_commits(tmp_path):
    # the writer: a process of its own that holds "px" read-write and commits a new n per line
    run_fresh(f"""
        from fresh import FreshProcess
        import find_shapes as s
        root = {str(tmp_path)!r}
        writer = FreshProcess('''
            import find_shapes as s
            halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
            halvek.open("px")
            o = s.Item(0)
            halvek.commit()
            print(halvek.uuid(o), halvek.get_state_num("px", True), flush=True)
            for line in sys.stdin:
                o.n = int(line)
                halvek.commit()
                print(halvek.get_state_num("px", True), flush=True)
            halvek.close()
            ''', root)
        u, first = writer.line().split()
        halvek._init(root, {{"autocommit": False}})
        halvek.open("px", "r")
        assert halvek.get_state_num("px", True) == int(first)
        snapshot = halvek.snapshot()
        before = snapshot.fetch(u)
        for n in (1, 2):
            writer.send(str(n))
            state = int(writer.line())
            assert halvek.wait("px", state, 30000) is True
            assert halvek.fetch(u).n == n
            assert snapshot.fetch(u) is before and before.n == 0 and snapshot.get_state_num() == int(first)
            # a new snapshot shows what the reader took in, though the first one is still held
            now = halvek.snapshot()
            assert now.fetch(u).n == n and now.get_state_num() == state
        writer.finish()
        latest = halvek.snapshot(state)
        assert latest.fetch(u).n == 2 and latest.get_state_num() == state
        halvek.close()
        """, tmp_path)
