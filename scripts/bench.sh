#!/usr/bin/env bash
# Sets up, builds the library optimised and runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVEK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target halvek_bench
"$build/halvek_bench" "$@"
