#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: optimised,
# and with AddressSanitizer + UndefinedBehaviorSanitizer; runs the tests that
# drive instances on several threads under ThreadSanitizer; and runs each
# fuzz target on a fixed, seeded set of inputs (clang, ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --lab
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  local filter=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 900 ${filter:+-R "$filter"})
}

echo "== optimised build =="
build_and_test build/release "" -DCMAKE_BUILD_TYPE=Release
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build =="
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build/asan "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMEX_SANITIZE=ON
echo "== ThreadSanitizer build: instances on several threads =="
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build_and_test build/tsan "TwoThreads|InstancesOnSeveralThreads|EachThreadStarts|PhasesFollowTheThread" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMEX_TSAN=ON -DMURMEX_BENCH=OFF
echo "== fuzz targets, a fixed seeded run each =="
bash tools/fuzz.sh --ci
