#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, ASan + UBSan) in build/fuzz,
# replays each seed corpus in fuzz/corpus/ and then fuzzes each target for a
# while. Any crash, leak, sanitizer report or time-out fails the run; the
# input that caused it is left in build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [seconds per target (15)] [target ...]
#   scripts/fuzz.sh 600 update_feed    one target for ten minutes
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
shift || true
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}
parallel=${FUZZ_PARALLEL:-$(nproc)}
build=build/fuzz

# Line tables are all the sanitizers' and libFuzzer's stack traces need (file:
# line); full debug info costs a fifth more compile time. FUZZ_DEBUG_INFO=-g for
# a debugger.
debug=${FUZZ_DEBUG_INFO:--gline-tables-only}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DPELORINE_FUZZ=ON -DPELORINE_TESTS=OFF -DPELORINE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 $debug" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 $debug" \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Replays the seeds, then fuzzes into a scratch corpus (the seeds in the
# repository are only read). Answers 0 when nothing was found.
run() {
  local name=$1 bin="$build/fuzz/fuzz_$1" log="$build/logs/$1.log"
  local scratch="$build/corpus/$name"
  mkdir -p "$scratch"
  if ! "$bin" -runs=0 "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "FUZZ $name: a seed fails"; tail -n 40 "$log"; return 1
  fi
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$build/artifacts/$name-" "$scratch" "fuzz/corpus/$name" >>"$log" 2>&1; then
    echo "FUZZ $name: failed"; tail -n 60 "$log"; return 1
  fi
  echo "FUZZ $name: $(grep -a '^Done' "$log" | tail -n 1)"
}

status=0
pids=()
for name in "${targets[@]}"; do
  [ -x "$build/fuzz/fuzz_$name" ] || { echo "FUZZ $name: no such target"; status=1; continue; }
  run "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
