#!/usr/bin/env bash
# The native linters: clang-format's check over our sources and clang-tidy
# (checks in .clang-tidy) over the program's own sources in src/ in the test
# build's compile database. Fails on any finding.
# Usage: scripts/lint.sh [build dir]   (default build/test; configure it first,
# as scripts/test.sh does). LINT_JOBS sets clang-tidy's parallel runs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/test}
jobs=${LINT_JOBS:-$(nproc)}
status=0

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint.sh: $build/compile_commands.json missing; configure the test build first" >&2
  exit 2
fi

t0=$(date +%s)
mapfile -t sources < <(git ls-files src tests bench fuzz | grep -E '\.(cpp|hpp)$')
if ! printf '%s\0' "${sources[@]}" | xargs -0 -P "$jobs" -n 16 clang-format-14 --dry-run --Werror \
    >"$build/clang-format.log" 2>&1; then
  grep -oE '^[^: ]+\.(cpp|hpp)' "$build/clang-format.log" | sort -u >&2
  echo "lint.sh: clang-format: the files above differ from .clang-format (clang-format-14 -i <file> mends them;" \
       "full log: $build/clang-format.log)" >&2
  status=1
fi
t1=$(date +%s)

# clang-tidy gets the compile database without the precompiled headers
# (clang cannot read GCC's, and clang's own save it no time; every source
# includes what it uses).
mkdir -p "$build/lint"
python3 - "$build/compile_commands.json" "$build/lint/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    e["command"] = re.sub(r" -Winvalid-pch -include \S+cmake_pch\.hxx", "", e["command"])
    e["command"] = re.sub(r" -Winvalid-pch( -Xclang -include(-pch)? -Xclang \S+cmake_pch\.hxx(\.pch)?)+", "",
                          e["command"])
json.dump(entries, open(sys.argv[2], "w"))
PY

# The program's sources only: generated code and tools stay out, and so do the
# tests, whose GoogleTest headers would double the parse time. clang-tidy
# parses every source again (about 15 minutes of one core): with fewer than
# four cores it would take the test run past its half hour, so it is left to a
# run with more (LINT_TIDY=1 forces it, LINT_TIDY=0 skips it).
tidy=${LINT_TIDY:-$([ "$(nproc)" -ge 4 ] && echo 1 || echo 0)}
if [ "$tidy" != 1 ]; then
  echo "lint.sh: clang-tidy left out on $(nproc) cores (LINT_TIDY=1 runs it)"
elif ! run-clang-tidy-14 -quiet -p "$build/lint" -j "$jobs" "^$root/src/.*(?<!_test)\.cpp$" >"$build/clang-tidy.log" 2>&1; then
  # Colour codes off: run-clang-tidy asks for them whatever the output.
  sed 's/\x1b\[[0-9;]*m//g' "$build/clang-tidy.log" | grep -E '(error|warning): .*\[' | sort -u >&2 ||
    tail -n 40 "$build/clang-tidy.log" >&2
  echo "lint.sh: clang-tidy found the faults above (full log: $build/clang-tidy.log)" >&2
  status=1
fi
t2=$(date +%s)
echo "lint.sh: clang-format $((t1 - t0)) s, clang-tidy $((t2 - t1)) s, $jobs jobs"
exit $status
