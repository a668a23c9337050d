"""The end-to-end suite: one wheel of the module, built once per session, installed into a fresh
virtual environment whose interpreter runs every scenario in processes of its own, as a user's
programs would. Run it with `.venv/bin/python -m pytest -q tests/python/e2e`."""
import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
from fresh import LineProcess  # noqa: E402


@pytest.fixture(scope="session")
def venv(tmp_path_factory):
    """A fresh venv holding the module's wheel and its dependencies, nothing of the tree."""
    wheels = tmp_path_factory.mktemp("wheel")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(wheels),
                    REPO], check=True, cwd=REPO)
    env = tmp_path_factory.mktemp("venv")
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True)
    python = str(env / "bin" / "python")
    # with its dependencies, as a user installs it
    subprocess.run([python, "-m", "pip", "install", "-q", *map(str, wheels.iterdir())], check=True)
    return Venv(python)


class Venv:
    def __init__(self, python):
        self.python = python
        # the installed wheel only: no sanitizer runtime, no module of the tree on the path
        self.env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}
        self.env["PYTHONPATH"] = HERE

    def run(self, code, cwd, *args, timeout=120):
        """Runs code (or a script's path, given as args) to its end; returns its output."""
        command = [self.python, *args] if args else [self.python, "-c", textwrap.dedent(code)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, cwd=cwd, env=self.env)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    def spawn(self, code, cwd):
        return LineProcess([self.python, "-c", textwrap.dedent(code)], cwd, self.env)
