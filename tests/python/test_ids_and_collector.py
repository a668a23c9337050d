"""Ids that cancelled atomic sections handed out stay theirs, in the same process and after a
commit and a reopening; a record that a killed writer held, with nothing stored referring to
it, is collected by the next read-write opening. Each test runs in fresh interpreters over its
own root folder."""
import json
import signal
import subprocess
import sys
import textwrap

from fresh import HERE, run_fresh

PRELUDE = """
import json
import atomic_shapes as s
halvek._init({root!r}, {{"autocommit": False}})

def gone(ids):
    for text in ids:
        raises(RuntimeError, "Invalid UUID or object has been deleted", halvek.fetch, text)
        assert not halvek.exists(text), text
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_ids_of_cancelled_objects_are_not_issued_again(tmp_path):
    out = fresh("""
        halvek.open("px")
        cancelled = []
        # the prefix's first objects, then sections nested in a cancelled one
        c = halvek.begin_atomic()
        cancelled += [halvek.uuid(s.Item(x=i)) for i in range(3)]
        c.cancel()
        kept = s.Item(x=0)
        halvek.commit()
        for inner_end in ("cancel", "close"):
            outer = halvek.begin_atomic()
            cancelled.append(halvek.uuid(s.Item(x=1)))
            inner = halvek.begin_atomic()
            cancelled.append(halvek.uuid(s.Item(x=2)))
            getattr(inner, inner_end)()
            cancelled.append(halvek.uuid(s.Item(x=3)))
            outer.cancel()
        made = [s.Item(x=i) for i in range(1000)]
        gone(cancelled)
        assert len(set(map(halvek.uuid, made))) == 1000
        # cancelled once more, then committed over: the next process issues them neither
        c = halvek.begin_atomic()
        last = [halvek.uuid(s.Item(x=i)) for i in range(3)]
        c.cancel()
        halvek.commit()
        print(json.dumps(cancelled + last))
    """, tmp_path)
    fresh("""
        halvek.open("px")
        made = [s.Item(x=i) for i in range(1000)]
        gone({cancelled!r})
        halvek.commit()
    """.format(cancelled=json.loads(out)), tmp_path)


WRITER = """
import sys
sys.path.insert(0, {here!r})
import halvek
import atomic_shapes as s
halvek._init({root!r}, {{"autocommit": False}})
halvek.open("px")
held = s.Item(x=1)
halvek.commit()
# commits that do not touch it
other = s.Item(x=0)
for i in range(3):
    other.x = i
    halvek.commit()
print(halvek.uuid(held), flush=True)
sys.stdin.readline()
"""


def test_a_record_a_killed_writer_held_is_collected_by_the_next_writer(tmp_path):
    writer = subprocess.Popen([sys.executable, "-c", WRITER.format(here=HERE, root=str(tmp_path))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        held = writer.stdout.readline().strip()
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(60)
    assert held and writer.returncode == -signal.SIGKILL, (held, writer.returncode)
    fresh("""
        halvek.open("px", "r")
        assert halvek.exists({held!r}), "a reader collects nothing"
        halvek.close()
        halvek.open("px")
        gone([{held!r}])
        halvek.commit()
    """.format(held=held), tmp_path)
    fresh("""
        halvek.open("px", "r")
        gone([{held!r}])
    """.format(held=held), tmp_path)
