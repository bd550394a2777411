#!/usr/bin/env bash
# Builds the libFuzzer targets (tools/fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own, then runs each of them
# for the given number of seconds (default 60), all three at once. Each
# starts from its seed corpus (tools/fuzz/corpus/<target>, left unchanged)
# and keeps what it learns in build/fuzz/corpus/<target>. Fails, naming the
# input that crashed, when a target finds anything.
#
# --ci runs a fixed number of inputs per target with a fixed seed, from the
# seed corpus alone (about a minute on a loaded machine): the test run then
# explores about the same ground on a fast machine as on a slow one, rather
# than further on faster machines. (It is not bit-for-bit repeatable: the
# coverage the libraries report varies a little between runs.) Searching
# for new faults is what the timed runs are for.
#
#   bash tools/fuzz.sh [SECONDS] [TARGET...]
#   bash tools/fuzz.sh --ci
set -euo pipefail
cd "$(dirname "$0")/.."
ci=0
if [ "${1:-}" = --ci ]; then
  ci=1
  shift
fi
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(uplink downlink model_file)
declare -A ciRuns=([uplink]=1000 [downlink]=30000 [model_file]=30000)

cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMURMEX_FUZZ=ON >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# A model file can ask OpenCV for more memory than any machine has (256 GB
# for one tensor): the allocation fails, OpenCV throws and the loader rejects
# the file, as outside the sanitizer, where malloc returns null. Allocations
# that do succeed are still held to -rss_limit_mb by libFuzzer's malloc limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t
  limits=(-max_total_time="$seconds")
  if [ $ci = 1 ]; then
    work=build/fuzz/ci/$t
    rm -rf "$work"
    limits=(-seed=1 -runs="${ciRuns[$t]}" -max_total_time=600)
  fi
  findings=build/fuzz/findings/$t
  mkdir -p "$work" "$findings"
  # stdout closed: creation prints the model report on every new instance.
  ./build/fuzz/fuzz_"$t" "$work" tools/fuzz/corpus/"$t" "${limits[@]}" -timeout=20 \
    -rss_limit_mb=4096 -max_len=16384 -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$findings/" >build/fuzz/"$t".log 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz_$t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' build/fuzz/"$t".log | grep -o '[0-9]*$') executions, nothing found"
  else
    status=1
    echo "fuzz_$t FOUND SOMETHING (build/fuzz/$t.log):"
    grep -E "ERROR|SUMMARY|runtime error|Test unit written" build/fuzz/"$t".log | head -20
  fi
done
exit $status
