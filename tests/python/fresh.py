"""Running test code in a fresh interpreter, as the workspace is one per process: the code gets
`raises`, and can import the modules of this folder (writer_process)."""
import os
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r"""
import os, sys, halvek
def raises(error, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except error as e:
        assert type(e) is error and str(e) == text, (type(e), str(e), text)
    else:
        raise AssertionError("no error: " + text)
"""


def run_fresh(code, cwd, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout
