#!/usr/bin/env bash
# Wall time of the README's test command (bash scripts/test.sh) from fresh
# clones, as CI meets it: no build folder, no ccache (CCACHE_DISABLE=1).
#
#   bash bench/suite_wall_time.sh all-cores  [repo]   # every core of this machine
#   bash bench/suite_wall_time.sh two-cores  [repo]   # taskset -c 0,1
#   bash bench/suite_wall_time.sh side-by-side [repo] # two clones at once, all cores
#
# repo defaults to this checkout (its committed HEAD). Logs and the step times
# printed by scripts/test.sh land in $OUT (default: a new folder under /tmp),
# with the load average before and after each run. Run it on an otherwise
# quiet machine for the figures in bench/README.md.
set -euo pipefail
mode=${1:?usage: suite_wall_time.sh all-cores|two-cores|side-by-side [repo]}
repo=${2:-$(cd "$(dirname "$0")/.." && pwd)}
out=${OUT:-$(mktemp -d /tmp/pelorine-suite-time-XXXXXX)}
mkdir -p "$out"
export CCACHE_DISABLE=1

load() { cut -d' ' -f1-3 /proc/loadavg; }

# run <label> [command prefix...]: one fresh clone, the whole test command.
run() {
  local label=$1 dir t0 rc=0
  shift
  dir=$(mktemp -d /tmp/pelorine-suite-clone-XXXXXX)
  git clone -q "$repo" "$dir"
  echo "$label: $(git -C "$dir" rev-parse --short HEAD) in $dir, load before $(load)" | tee -a "$out/summary"
  t0=$(date +%s)
  (cd "$dir" && "$@" bash scripts/test.sh) >"$out/$label.log" 2>&1 || rc=$?
  echo "$label: exit $rc, wall $(( $(date +%s) - t0 )) s, load after $(load)" | tee -a "$out/summary"
  sed -n '/^test.sh: step times/,$p' "$out/$label.log" >>"$out/summary"
  rm -rf "$dir"
  return $rc
}

case $mode in
  all-cores) run all-cores ;;
  two-cores) run two-cores taskset -c 0,1 ;;
  side-by-side)
    run first & a=$!
    run second & b=$!
    rc=0
    wait $a || rc=1
    wait $b || rc=1
    exit $rc
    ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
