#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test;
# then runs the stress tests (named *Stress*) a few times in a ThreadSanitizer build.
# HALVEK_JOBS caps the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${HALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# ccache serves every clone of the tree: paths inside it are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
python=$PWD/.venv/bin/python
build=build-sanitize
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DHALVEK_SANITIZE=ON -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

# The extension module, built optimised with debug information in its own tree (build-module,
# the compiler cache shared) and installed into .venv; pytest runs against the installed module.
echo "Installing the extension module into .venv"
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip install -q --no-build-isolation --no-deps .
if compgen -G "tests/python/test_*.py" >/dev/null; then
  # the reader tests run the writer program of the sanitizer build
  HALVEK_WRITER=$PWD/$build/halvek_writer "$python" -m pytest -q tests/python
fi

tsan=build-tsan
cmake -S . -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DHALVEK_TSAN=ON -DHALVEK_BUILD_BENCHMARKS=OFF \
  -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build "$tsan" -j"$jobs" --target halvek_tests
ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -R Stress --repeat until-fail:3
