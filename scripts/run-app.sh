#!/usr/bin/env bash
# Builds the application in release mode and starts it on the user's X display.
# Without a display ($DISPLAY unset) it starts a virtual one (Xvfb, with picom
# for transparent windows) and says so. Extra arguments are passed to the
# program (e.g. --headless, which needs no display).
set -euo pipefail
cd "$(dirname "$0")/.."

headless=0
for arg in "$@"; do [ "$arg" = --headless ] && headless=1; done
need_display=0
[ $headless = 0 ] && [ -z "${DISPLAY:-}" ] && need_display=1

if [ $need_display = 1 ]; then bash scripts/deps.sh app-xvfb; else bash scripts/deps.sh app; fi
# The build installs the front end's packages when needed and builds the page
# (cmake/npm_build.sh).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELORINE_TESTS=OFF -DPELORINE_BENCH=OFF
cmake --build build/release -j "$(nproc)"
app=build/release/pelorine-desktop

if [ $need_display = 0 ]; then
  exec "$app" "$@"
fi

# No display: a virtual screen with a compositor, ended with the program.
tmp=$(mktemp -d)
xvfb_pid=""
picom_pid=""
cleanup() {
  [ -n "$picom_pid" ] && kill "$picom_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -noreset -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.1
done
if [ ! -s "$tmp/display" ]; then
  echo "could not start Xvfb:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")"
picom --backend xrender --no-vsync >/dev/null 2>&1 &
picom_pid=$!
echo "No display found (DISPLAY is unset): running on the virtual display $DISPLAY (Xvfb 1280x800, picom)." >&2
status=0
NO_AT_BRIDGE=1 dbus-run-session -- "$app" "$@" || status=$?
exit $status
