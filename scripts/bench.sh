#!/usr/bin/env bash
# Sets up, builds the library optimised and runs the benchmarks.
# HALVEK_JOBS caps the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${HALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVEK_BUILD_TESTS=OFF \
  -DPython3_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build "$build" -j"$jobs" --target halvek_bench
"$build/halvek_bench" "$@"
