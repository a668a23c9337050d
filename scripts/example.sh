#!/usr/bin/env bash
# Sets up what is missing (as scripts/setup.sh does), builds and installs the module into .venv
# and runs the quickstart example, which prints what it stores and reads back and exits 0.
# HALVEK_JOBS caps the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# ccache serves every clone of the tree: paths inside it are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CMAKE_BUILD_PARALLEL_LEVEL=${HALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/quickstart.py
