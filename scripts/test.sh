#!/usr/bin/env bash
# Builds and runs every test: native (GoogleTest under CTest, sanitizer build)
# and, once the front end exists, its Vitest and browser suites.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/deps.sh test

jobs=$(nproc)
if [ -f frontend/package.json ]; then
  (cd frontend && npm ci --no-audit --no-fund && npm run build)
fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORINE_SANITIZE=ON -DPELORINE_BENCH=ON
cmake --build build/test -j "$jobs"

status=0
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
# The readers of outside input under libFuzzer: seeds replayed, then 15 s each.
bash scripts/fuzz.sh 15 || status=1

if [ -f frontend/package.json ]; then
  (cd frontend && npm test) || status=1
  if grep -q '"test:e2e"' frontend/package.json; then
    (cd frontend && npm run test:e2e) || status=1
  fi
fi

exit $status
