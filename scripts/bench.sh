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
results=("$build/bench.json")
for name in workspace memo fetch atomic read_only find tags join list dict tuple bytearray weak_proxy set weak_set index inspection embedded snapshot enum copy stats access; do
  out=$build/bench_$name.json
  [ "$name" = workspace ] && out=$build/bench_python.json
  PYTHONPATH=$PWD/$build "$bench_venv/bin/python" "bench/python/bench_$name.py" "$out"
  results+=("$out")
done
echo
.venv/bin/python bench/summary.py "${results[@]}"
