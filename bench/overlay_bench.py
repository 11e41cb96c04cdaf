#!/usr/bin/env python3
"""Overlay benchmark: CPU of the whole process tree (program plus WebKit's
processes) over 20 s while the overlay window receives a field state four
times a second, as a ratio to the same window showing a page without script
(the bare page), measured in the same run:

  bare page           overlay_page --bare
  field hidden        overlay_page --view idle
  8 companions        overlay_page              (7 members and the own one, strength "normal")
  reduced motion      overlay_page --reduced-motion

Budget: hidden and reduced motion at most 1.2 x the bare page, roaming at most
8 x. Runs each case three times, interleaved, and keeps the median. Starts
picom when no compositor runs, as the transparent overlay needs one (its own
CPU is not counted).

Run under a virtual display, e.g.
  xvfb-run -a -s "-screen 0 1280x800x24" env NO_AT_BRIDGE=1 dbus-run-session -- \
      python3 bench/overlay_bench.py build/bench
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import cpu_ticks, descendants  # noqa: E402

RUNS = 3
SETTLE_SECONDS = 3
SECONDS = 20
CLK_TCK = os.sysconf("SC_CLK_TCK")

CASES = [
    ("bare page", ["--bare"], None),
    ("field hidden (view idle)", ["--view", "idle"], 1.2),
    ("8 companions roaming", [], 8.0),
    ("8 companions, reduced motion", ["--reduced-motion"], 1.2),
]


def measure(argv, env):
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, env=env, text=True)
    try:
        while True:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError(f"{argv} ended before its window existed")
            if line.strip() == "started":
                break
        time.sleep(SETTLE_SECONDS)  # page load and first frames
        t0 = cpu_ticks(descendants(proc.pid))
        time.sleep(SECONDS)
        t1 = cpu_ticks(descendants(proc.pid))
        return 100.0 * (t1 - t0) / CLK_TCK / SECONDS
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    program = os.path.join(build, "bench", "overlay_page")
    env = dict(os.environ)
    env.setdefault("XDG_STATE_HOME", "/tmp/pelorine-bench/state")
    env.setdefault("XDG_DATA_HOME", "/tmp/pelorine-bench/data")
    compositor = None
    if shutil.which("picom"):
        compositor = subprocess.Popen(["picom", "--backend", "xrender", "--no-vsync"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    try:
        samples = {name: [] for name, _, _ in CASES}
        for _ in range(RUNS):
            for name, args, _ in CASES:
                samples[name].append(measure([program, *args], env))
    finally:
        if compositor is not None:
            compositor.terminate()
            compositor.wait()
    median = {name: sorted(values)[len(values) // 2] for name, values in samples.items()}
    base = median["bare page"]
    print(f"{'case':32} {'CPU %':>7} {'x bare':>7} {'budget':>7}   samples")
    failed = False
    for name, _, budget in CASES:
        ratio = median[name] / base if base > 0 else float("inf")
        over = budget is not None and ratio > budget
        failed |= over
        shown = "" if budget is None else f"{budget:.1f}"
        values = ", ".join(f"{v:.2f}" for v in samples[name])
        print(f"{name:32} {median[name]:>7.2f} {ratio:>7.2f} {shown:>7}   {values}{'  OVER BUDGET' if over else ''}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
