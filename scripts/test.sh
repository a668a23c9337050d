#!/usr/bin/env bash
# Sets up, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test: the
# C++ tests, then pytest against the extension module built over the same sanitized core and
# installed into .venv; then runs the stress tests (named *Stress*) a few times in a
# ThreadSanitizer build. Prints each stage's time at the end.
# HALVEK_JOBS caps the parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  stages+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
}
started=$SECONDS

stage setup bash scripts/setup.sh

jobs=${HALVEK_JOBS:-$(nproc 2>/dev/null || echo 2)}
# ccache serves every clone of the tree: paths inside it are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# a sanitizer report names where it came from
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
python=$PWD/.venv/bin/python
# A new tree builds with Ninja, which compiles the tests while the core's last sources compile
# (make waits for the whole core first); a tree made before keeps its generator.
generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    echo -GNinja
  fi
}
# The test binaries only: the benchmarks build in the benchmark command's own tree.
build=build-sanitize
cmake -S . -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Debug -DHALVEK_SANITIZE=ON \
  -DHALVEK_BUILD_BENCHMARKS=OFF -DHALVEK_UNITY=ON -DPython3_EXECUTABLE="$python" >/dev/null
stage "sanitizer build" cmake --build "$build" -j"$jobs" --target halvek_tests halvek_writer
stage "C++ tests" ctest --test-dir "$build" --output-on-failure -j"$jobs"

# The extension module links the sanitizer tree's core instead of compiling it again; the
# interpreter loads the sanitizer runtime first, and the C++ runtime with it, whose exception
# functions the runtime intercepts when it starts. Python keeps memory to the end by design, so
# the leak check stays off there (the C++ tests have it).
install_module() {
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip install -q --no-build-isolation --no-deps \
    -C build-dir=build-module-sanitize -C cmake.build-type=Debug -C cmake.define.HALVEK_SANITIZE=ON \
    -C cmake.define.HALVEK_CORE_LIBRARY="$PWD/$build/libhalvek_core.a" .
}
stage "module install" install_module
if compgen -G "tests/python/test_*.py" >/dev/null; then
  # the reader tests run the writer program of the sanitizer build; the tests run in $jobs
  # processes, each test over its own folder, a worker taking the next test as it finishes one
  # (the end-to-end suite, which builds a wheel of its own, runs apart)
  stage pytest env HALVEK_WRITER="$PWD/$build/halvek_writer" \
    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 "$python" -m pytest -q -n "$jobs" --dist worksteal --ignore=tests/python/e2e tests/python
fi

tsan=build-tsan
cmake -S . -B "$tsan" $(generator "$tsan") -DCMAKE_BUILD_TYPE=Debug -DHALVEK_TSAN=ON \
  -DHALVEK_BUILD_BENCHMARKS=OFF -DHALVEK_UNITY=ON -DPython3_EXECUTABLE="$python" >/dev/null
stage "TSan build" cmake --build "$tsan" -j"$jobs" --target halvek_tests
stage "stress tests x3" ctest --test-dir "$tsan" --output-on-failure -j"$jobs" -R Stress --repeat until-fail:3

echo "== stage times"
printf '%s\n' "${stages[@]}"
printf '%-22s %5d s\n' total $((SECONDS - started))
