#!/usr/bin/env bash
# Sets up, builds the library optimised and runs the benchmarks, then prints a summary table of
# each operation beside its peer. Arguments go to the benchmark binary (--benchmark_filter=...).
# HALVEK_JOBS caps the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=${HALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# ccache serves every clone of the tree: paths inside it are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
build=build-release
mkdir -p "$build"
echo "Building (log: $build/build.log)"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DHALVEK_BUILD_TESTS=OFF \
         -DPython3_EXECUTABLE="$PWD/.venv/bin/python" &&
       cmake --build "$build" -j"$jobs" --target halvek_bench halvek; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  exit 1
fi
echo "Note: the \"Library was built as DEBUG\" warning below is about the system's Google Benchmark"
echo "library; halvek and the benchmarks themselves are built Release."
"$build/halvek_bench" --benchmark_out="$build/bench.json" --benchmark_out_format=json "$@"

# The Python benchmarks run the optimised module beside ZODB, whose packages live in an
# environment of the benchmarks alone (never a dependency of halvek).
bench_venv=$build/bench-venv
if ! "$bench_venv/bin/python" -c "import ZODB, transaction, fasteners" >/dev/null 2>&1; then
  echo "Making the benchmark environment $bench_venv (ZODB, transaction, fasteners)"
  rm -rf "$bench_venv"
  .venv/bin/python -m venv "$bench_venv"
  "$bench_venv/bin/python" -m pip install -q ZODB transaction fasteners
fi
echo "Running the Python benchmarks"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_workspace.py "$build/bench_python.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_memo.py "$build/bench_memo.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_fetch.py "$build/bench_fetch.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_atomic.py "$build/bench_atomic.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_read_only.py "$build/bench_read_only.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_find.py "$build/bench_find.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_tags.py "$build/bench_tags.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_join.py "$build/bench_join.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_list.py "$build/bench_list.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_tuple.py "$build/bench_tuple.json"
PYTHONPATH=$PWD/$build "$bench_venv/bin/python" bench/python/bench_bytearray.py "$build/bench_bytearray.json"
echo
.venv/bin/python bench/summary.py "$build/bench.json" "$build/bench_python.json" "$build/bench_memo.json" \
  "$build/bench_fetch.json" "$build/bench_atomic.json" "$build/bench_read_only.json" "$build/bench_find.json" \
  "$build/bench_tags.json" "$build/bench_join.json" "$build/bench_list.json" "$build/bench_tuple.json" \
  "$build/bench_bytearray.json"
