"""Running test code in a fresh interpreter, as the workspace is one per process: the code gets
`raises`, and can import the modules of this folder (writer_process). run_fresh runs it to its
end; FreshProcess keeps it running beside the test, which talks to it line by line."""
import os
import queue
import subprocess
import sys
import textwrap
import threading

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
    # the program comes on standard input: a command line has a size limit that a program with
    # many ids written into it reaches
    done = subprocess.run([sys.executable, "-"], input=PRELUDE + textwrap.dedent(code), capture_output=True,
                          text=True, timeout=timeout, cwd=cwd, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


class LineProcess:
    """A process running beside the test that talks over its standard streams line by line; every
    read of its output is bounded by a timeout."""

    def __init__(self, command, cwd, env, timeout=60):
        self.timeout = timeout
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, cwd=cwd, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def line(self):
        line = self.lines.get(timeout=self.timeout)
        assert line is not None, self.process.stderr.read()
        return line.strip()

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def finish(self):
        self.process.stdin.close()
        status = self.process.wait(self.timeout)
        assert status == 0, self.process.stderr.read()


class FreshProcess(LineProcess):
    """A fresh interpreter running code (after the prelude) beside the test."""

    def __init__(self, code, cwd, timeout=60):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
        super().__init__([sys.executable, "-c", PRELUDE + textwrap.dedent(code)], cwd, env, timeout)
