"""The end of a process that still holds memo objects: pending and stored objects of every kind
kept in globals, in reference cycles and in an open atomic section, with and without close()
before the exit. Each case runs in a real child process that must exit with status 0 and write
nothing on stderr; a further process then reads what was committed."""
import os
import subprocess
import sys
import textwrap

import pytest

from fresh import HERE, PRELUDE, run_fresh

SET_UP = """
import memo_shapes as m
halvek._init({root!r}, {{"autocommit": False}})
halvek.open("px")
root = m.Root()
root.n = 1
halvek.commit()
"""

# What the exiting process holds at its end, and what a later process reads back (stored
# tuples, sets and dicts by their repr). Every case sets root.n = 2 before it; autocommit is
# off, so only the close (by the program or at the exit) writes it.
CASES = {
    "pending immutable with tuple, set and dict members": (
        """
        kept = [m.Frozen((1, (2, 3)), label={4, 5}), m.Frozen({"a": (6,), "b": {7}})]
        """, {"n": 2}),
    "stored immutable": (
        """
        root.frozen = m.Frozen((1, 2), label={"k": (3,)})
        kept = (root.frozen, m.Frozen({9}, label=root.frozen))
        """, {"n": 2, "frozen": ("(1, 2)", "{'k': (3,)}")}),
    "stored and pending mutable": (
        """
        root.item = m.Item(t=m.Frozen((1, 2)), s="x" * 5000, b=b"y" * 9000)
        kept = (root.item, m.Item(t=m.Frozen({1: 2})), m.Cold(3))
        """, {"n": 2, "item": "(1, 2)"}),
    "reference cycles": (
        """
        a = m.Item(name="a")
        b = m.Item(name="b", peer=a)
        a.peer = b
        root.a = a
        cycle = [a, b, m.Frozen((1,), label=a), m.Item(name="pending")]
        cycle.append(cycle)
        del a, b, cycle
        """, {"n": 2, "cycle": ("b", "a")}),
    "open atomic section": (
        """
        section = halvek.begin_atomic()
        root.n = 3
        root.frozen = m.Frozen((4,), label={5})
        inner = halvek.begin_atomic()
        kept = m.Frozen({"t": (6,)})
        """, {"n": 2, "frozen": None}),
}

CHECK = """
import memo_shapes as m
halvek._init({root!r})
halvek.open("px", "r")
root = halvek.find_singleton(m.Root)
expected = {expected!r}
got = {{"n": root.n}}
if "frozen" in expected:
    got["frozen"] = (repr(root.frozen.x), repr(root.frozen.label)) if hasattr(root, "frozen") else None
if "item" in expected:
    got["item"] = repr(root.item.t.x)
    assert root.item.s == "x" * 5000 and root.item.b == b"y" * 9000
if "cycle" in expected:
    got["cycle"] = (root.a.peer.name, root.a.peer.peer.name)
assert got == expected, got
halvek.close()
"""


@pytest.mark.parametrize("close", [False, True], ids=["exit", "close then exit"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_process_exits_cleanly_with_objects_alive(tmp_path, case, close):
    held, expected = CASES[case]
    code = SET_UP.format(root=str(tmp_path)) + "root.n = 2\n" + textwrap.dedent(held)
    if close:
        if "begin_atomic" in held:
            # refused inside the section, which the exit then cancels
            code += "raises(RuntimeError, 'hvk.close cannot run inside an active hvk.atomic', halvek.close)\n"
        else:
            code += "halvek.close()\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path, env=env)
    assert done.returncode == 0 and not done.stderr, (done.returncode, done.stderr)
    run_fresh(CHECK.format(root=str(tmp_path), expected=expected), tmp_path)
