#!/usr/bin/env bash
# Builds and runs every test:
#   1. the normal build, all tests (including the PHP build check);
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests;
#   3. ThreadSanitizer build, the tests of the locking code;
#   4. libFuzzer builds (clang), each fuzz target for a bounded time.
# CORVANE_FUZZ_SECONDS sets the time per fuzz target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${CORVANE_FUZZ_SECONDS:-20}
jobs=$(nproc)

step() { printf '\n=== %s ===\n' "$*"; }

# Runs ctest and adds its counts to the totals printed at the end.
passed=0
failed=0
run_ctest() {
  local log
  log=$(mktemp)
  local rc=0
  ctest "$@" 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  rm -f "$log"
  if [[ -n $line ]]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  return $rc
}

step "build"
scripts/build.sh build
step "tests"
run_ctest --test-dir build --output-on-failure -j"$jobs"

step "sanitizer build (ASan + UBSan)"
CMAKE_BUILD_TYPE=Debug scripts/build.sh build-asan -DCORVANE_SANITIZE=ON
step "tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^php_build$'

# The tests of code with threads and locks, run again under ThreadSanitizer
# (ctest name prefixes, one per line).
tsan_tests=(
  'RWLockTest'
  'TVarsLockTest'
  'TListCacheTest'
  'FileLog'
  'QueuePoolTest'
  'SimpleThreadTest'
  'EngineTest'
  'ProxyTest'
  'DialogueTest'
  'StartTlsTest'
  'TDnsServerTest'
  'HostAddressesTest'
  'TCountryDbTest'
  'PGDatabaseTest'
  'RoutingTest'
  'DeliveryTest'
  'StatsTest'
  'AdminServerTest'
  'HttpServerTest'
  'Tarpit\.'
  'KeepAlive'
  'HistoryStoreTest'
  'WatchdogStop'
  'ReleaseTest'
  'ClamdTest'
  'SpamdTest'
  'SnifferTest'
  'MaintenancePass'
  'LogPacker'
  'UpdateCheck'
  'CpuMonitor'
  'RebuildTest'
  'filters_admin_py'
)

step "thread sanitizer build"
CMAKE_BUILD_TYPE=Debug scripts/build.sh build-tsan -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCORVANE_PANEL=OFF
step "threading tests under TSan"
TSAN_OPTIONS=halt_on_error=1 run_ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R "^($(IFS="|"; echo "${tsan_tests[*]}"))"

step "fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ CMAKE_BUILD_TYPE=RelWithDebInfo scripts/build.sh build-fuzz -DCORVANE_FUZZ=ON -DCORVANE_PANEL=OFF
for fuzzer in build-fuzz/bin/*_fuzzer; do
  name=$(basename "$fuzzer" _fuzzer)
  work=$(mktemp -d)
  echo "fuzzing $name"
  "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" "tests/fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1 ||
    { tail -50 "build-fuzz/$name.log"; echo "fuzz target $name failed; inputs in $work"; exit 1; }
  grep -E '^#[0-9]+.*DONE' "build-fuzz/$name.log" | tail -1 || true
  rm -rf "$work"
  passed=$((passed + 1))
done
echo
echo "all test stages passed"
echo "summary: $passed passed, $failed failed"
