#!/usr/bin/env bash
# Builds and runs every test: native (GoogleTest under CTest, sanitizer build)
# and, once the front end exists, its Vitest and browser suites. Prints the
# time of each step and of the whole run at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

jobs=$(nproc)
# Bounds on waits in the tests and CTest's per-test limits grow by this factor
# on a machine with few cores (nproc counts only the cores this run may use,
# e.g. under taskset); an explicit PELORINE_TEST_TIME_SCALE wins.
if [ -z "${PELORINE_TEST_TIME_SCALE:-}" ]; then
  PELORINE_TEST_TIME_SCALE=$(( (16 + jobs - 1) / jobs ))
fi
export PELORINE_TEST_TIME_SCALE
# Process-level tests (the whole program under the sanitizers, private buses,
# keyrings) at most this many at a time, beside the unit tests.
heavy_slots=$(( jobs / 4 > 0 ? jobs / 4 : 1 ))
echo "test.sh: $jobs cores, PELORINE_TEST_TIME_SCALE=$PELORINE_TEST_TIME_SCALE," \
     "$heavy_slots process-level tests and as many desktop entries at a time, load average $(cut -d' ' -f1-3 /proc/loadavg)"

started=$(date +%s)
timings=()
status=0
# step <name> <command...>: must succeed. check <name> <command...>: a failure
# marks the run failed and the run goes on.
run_timed() {
  local name=$1 t0 rc=0
  shift
  t0=$(date +%s)
  "$@" || rc=$?
  timings+=("$(printf '%-16s %5ds%s' "$name" $(( $(date +%s) - t0 )) "$([ $rc = 0 ] || echo "  FAILED ($rc)")")")
  return $rc
}
step() { run_timed "$@" || { summary; exit 1; }; }
check() { run_timed "$@" || status=1; }
summary() {
  failure_digest
  echo "test.sh: step times"
  printf '  %s\n' "${timings[@]}"
  echo "  $(printf '%-16s %5ds' total $(( $(date +%s) - started )))"
}

# CTest's report of a failed test scrolls out of sight behind the later
# steps; its failure lines come again at the end. An earlier run's log goes
# first, so a run that stops before CTest repeats none of its failures.
ctest_log=$root/build/test/ctest-output.log
rm -f "$ctest_log"
failure_digest() {
  [ -s "$ctest_log" ] && grep -qE '^\[  FAILED  \]|Sanitizer|runtime error:' "$ctest_log" || return 0
  echo "test.sh: where the native tests failed (all of it in $ctest_log)"
  grep -E -A8 ': Failure$|^\[  FAILED  \]|ERROR: [A-Za-z]*Sanitizer|runtime error:' "$ctest_log" | head -n 120
}

step packages bash scripts/deps.sh test

# The front end's packages; CMake builds the page itself (cmake/npm_build.sh).
if [ -f frontend/package.json ]; then
  step npm-ci bash -c 'cd frontend && npm ci --no-audit --no-fund'
fi

# clang 14 rather than the system's GCC 12: it compiles this code base (the
# Asio/Beast coroutines above all) several times faster.
step configure cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORINE_SANITIZE=ON \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DPELORINE_BENCH=OFF -DPELORINE_TEST_TIME_SCALE="$PELORINE_TEST_TIME_SCALE"
step build cmake --build build/test -j "$jobs"
# The formatters and linters on both sides; any finding fails the run.
check lint-native bash scripts/lint.sh build/test
if [ -f frontend/package.json ]; then
  check lint-page bash -c 'cd frontend && npm run lint'
fi

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cat >build/test/ctest-resources.json <<EOF
{"version": {"major": 1, "minor": 0},
 "local": [{"heavy": [{"id": "0", "slots": $heavy_slots}],
            "desktop": [{"id": "0", "slots": $heavy_slots}]}]}
EOF
check ctest bash -c "cd build/test && ctest --output-on-failure --output-log $ctest_log -j $jobs --timeout $(( 300 * ${PELORINE_TEST_TIME_SCALE%%.*} )) \
  --resource-spec-file $root/build/test/ctest-resources.json"
# The readers of outside input under libFuzzer: seeds replayed, then 15 s each.
check fuzz bash scripts/fuzz.sh 15

if [ -f frontend/package.json ]; then
  check vitest bash -c 'cd frontend && npm test'
  if grep -q '"test:e2e"' frontend/package.json; then
    check page-e2e bash -c 'cd frontend && npm run test:e2e'
  fi
fi

summary
exit $status
