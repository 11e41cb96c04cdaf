#!/usr/bin/env python3
"""Per-thread wake-ups and CPU of a process tree over a fixed window: the
product program at idle (waiting card, presence off, as in desktop_bench.py
--floor) or with a focus running, or any other command that prints "loaded"
once its windows are up (e.g. bare_webkit as the delivery floor).

Wake-ups are context switches (voluntary and not) read from
/proc/<pid>/task/<tid>/status before and after the window; they do not
depend on the build type, so a test build serves as well as a Release one.

Run under a virtual display, e.g.
  xvfb-run -a -s "-screen 0 1280x800x24" env NO_AT_BRIDGE=1 dbus-run-session -- \\
      python3 bench/thread_wakeups.py build/release [--focus]
  xvfb-run -a -s "-screen 0 1280x800x24" env NO_AT_BRIDGE=1 dbus-run-session -- \\
      python3 bench/thread_wakeups.py build/release -- build/release/bench/bare_webkit --share-process --transparent --feed
An optional --program=PATH measures another program binary (an earlier build);
--strength=normal shows the own companion, which walks during a focus.
"""
import collections
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import CLK_TCK, Lines, click_start, descendants, seed_settings  # noqa: E402

SETTLE_SECONDS = 6
SECONDS = 10


def threads(root):
    """(process name, thread name, tid) -> (CPU ticks, context switches) for every thread of the tree."""
    out = {}
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    switches = sum(int(line.split(":")[1]) for line in f if "ctxt_switches" in line)
            except OSError:
                continue
            out[(f"{process} [{pid}]", name, int(tid))] = (int(fields[11]) + int(fields[12]), switches)
    return out


def report(before, after):
    per_process = collections.defaultdict(lambda: [0, 0])
    rows = []
    for key, (ticks, switches) in after.items():
        t0, s0 = before.get(key, (0, 0))
        rows.append((key, ticks - t0, switches - s0))
        per_process[key[0]][0] += ticks - t0
        per_process[key[0]][1] += switches - s0
    for process, (ticks, switches) in per_process.items():
        if ticks or switches:
            print(f"{process:34} CPU % {100 * ticks / CLK_TCK / SECONDS:6.2f}   wake-ups/s {switches / SECONDS:7.1f}")
    for (process, name, _), ticks, switches in sorted(rows, key=lambda r: -r[2]):
        if switches >= SECONDS:  # one a second or more
            print(f"  {process:32} {name:20} CPU % {100 * ticks / CLK_TCK / SECONDS:6.2f}   "
                  f"wake-ups/s {switches / SECONDS:7.1f}")


def main():
    build = sys.argv[1]
    args = sys.argv[2:]
    env = dict(os.environ)
    env.setdefault("XDG_STATE_HOME", "/tmp/pelorine-bench/state")
    env.setdefault("XDG_DATA_HOME", "/tmp/pelorine-bench/data")
    env.setdefault("PELORINE_PRESENCE_ORIGIN", "off")
    if "--" in args:
        argv = args[args.index("--") + 1:]
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.PIPE, env=env, text=True)
        proc.lines = Lines(proc.stdout)
        if proc.lines.wait_for(("loaded",), 60) is None:
            raise RuntimeError(f"{argv[0]} did not load")
        host = None
    else:
        program = next((a.split("=", 1)[1] for a in args if a.startswith("--program=")),
                       os.path.join(build, "pelorine-desktop"))
        strength = next((a.split("=", 1)[1] for a in args if a.startswith("--strength=")), "hidden")
        seed_settings(program, env, {"onboarding_done": "true", "strength": strength})
        host = subprocess.Popen([os.path.join(build, "bench", "tray_host")], stdout=subprocess.PIPE, text=True)
        if "ready" not in host.stdout.readline():
            raise RuntimeError("tray host did not start")
        proc = subprocess.Popen([program], stdout=subprocess.PIPE, stdin=subprocess.PIPE, env=env, text=True)
        proc.lines = Lines(proc.stdout)
        if proc.lines.wait_for(('"surface_change_requested","surface":"card"',), 60) is None:
            raise RuntimeError("the card was never requested")
        if "--focus" in args:
            time.sleep(1)
            click_start(proc)
    try:
        time.sleep(SETTLE_SECONDS)
        before = threads(proc.pid)
        time.sleep(SECONDS)
        report(before, threads(proc.pid))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if host is not None:
            host.terminate()
            host.wait()


if __name__ == "__main__":
    main()
