"""The writer program (tests/writer) as a child process of a reader: it holds a prefix
read-write and commits one state per command. Every read of its output is bounded by a
timeout."""
import os
import queue
import subprocess
import threading

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program():
    """The writer program: HALVEK_WRITER, else the sanitizer build's; None when neither exists."""
    path = os.environ.get("HALVEK_WRITER") or os.path.join(REPO, "build-sanitize", "halvek_writer")
    return path if os.access(path, os.X_OK) else None


class WriterProcess:
    def __init__(self, root, prefix, timeout=60):
        self.timeout = timeout
        # a sanitizer build's leak check knows the interpreter's own allocations
        env = dict(os.environ, LSAN_OPTIONS="suppressions=" + os.path.join(REPO, "tests", "cpp", "lsan.supp") +
                   ":print_suppressions=0")
        self.process = subprocess.Popen([program(), root, prefix], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        word, state = self.line().split()
        assert word == "ready", word
        # the last committed state once the prefix is open
        self.ready = int(state)

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def line(self, timeout=None):
        line = self.lines.get(timeout=timeout or self.timeout)
        assert line is not None, "the writer ended, status %s" % self.process.wait()
        return line

    def state(self, timeout=None):
        """The next state number the writer committed."""
        return int(self.line(timeout))

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def commit(self):
        self.send("commit")
        return self.state()

    def quit(self):
        self.send("quit")
        assert self.process.wait(self.timeout) == 0
