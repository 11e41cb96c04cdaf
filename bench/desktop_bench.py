#!/usr/bin/env python3
"""Desktop shell benchmark: start-up until both pages are loaded, resident
memory of the whole process tree (program plus WebKit's processes) and CPU over
10 s of idling, for the shell (the testbed binary: the real shell with the test
page) next to two bare WebKitGTK windows measured in the same run.

Run under a virtual display, e.g.
  xvfb-run -a -s "-screen 0 1280x800x24" env NO_AT_BRIDGE=1 dbus-run-session -- \
      python3 bench/desktop_bench.py build/dev

With "--capsule" after the build directory it measures the product page
instead: CPU of its waiting card and of a running focus (strength "hidden"
seeded, so the companion field stays still), as ratios to a bare WebKitGTK
window in the same run.

With "--compositor" it measures the product program's CPU (waiting card idle,
and a running focus) on two desktops of its own side by side in one run, each
Xvfb with openbox, one with picom compositing and one without a compositor
(the capsule then cut to its page's parts); medians of three runs of 20 s,
both desktops sampled over the same seconds.

With "--floor" it measures the cost floor of event delivery: the product
program idle and with a focus running (presence off: strength "hidden"), next
to two bare WebKitGTK windows with the product's web-view settings that
receive the timer worker's traffic (4 Hz x 2 events x 2 windows) one script
call per event, the same batched one call per window and tick, and the bare
windows without calls; each with the no-GL settings and with the transparent
GL path the program's two windows now take. Process tree CPU and PSS, medians
of three interleaved runs of 10 s (every row once per round), as ratios to the
per-event floor, and each row's CPU split into the UI, web and network processes.
"""
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

RUNS = 3
IDLE_SECONDS = 10
COMPOSITOR_SECONDS = 20  # two programs at about 3 % each: 10 s samples resolve too coarsely
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def descendants(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(pid))
        except OSError:
            continue
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


KINDS = ("UI", "web", "network", "other")


def kind_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return "other"
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    if comm in ("bwrap", "xdg-dbus-proxy"):
        return "other"  # the sandbox's helpers
    return "UI"


def ticks_by_kind(pids):
    out = dict.fromkeys(KINDS, 0)
    for pid in pids:
        out[kind_of(pid)] += cpu_ticks([pid])
    return out


def memory(pids):
    rss = pss = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss / 1024, pss / 1024


def names(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


def measure(argv, loaded, env):
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.PIPE, env=env, text=True)
    pending = set(loaded)
    while pending:
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{argv[0]} ended before loading")
        for key in list(pending):
            if key in line:
                pending.discard(key)
    startup = time.monotonic() - start
    time.sleep(1)  # let the first frames settle before sampling
    tree = descendants(proc.pid)
    rss, pss = memory(tree)
    t0 = ticks_by_kind(descendants(proc.pid))
    time.sleep(IDLE_SECONDS)
    t1 = ticks_by_kind(descendants(proc.pid))
    per_kind = {k: 100.0 * (t1[k] - t0[k]) / CLK_TCK / IDLE_SECONDS for k in KINDS}
    cpu = sum(per_kind.values())
    procs = names(tree)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return startup, rss, pss, cpu, procs, per_kind


def seed_settings(program, env, settings):
    """Writes settings through the headless program once its set-up is done."""
    proc = subprocess.Popen([program, "--headless"], stdout=subprocess.PIPE, stdin=subprocess.PIPE, env=env, text=True)
    while '"emit":"timer-snapshot"' not in (proc.stdout.readline() or '"emit":"timer-snapshot"'):
        pass
    for i, (key, value) in enumerate(settings.items(), 1):
        proc.stdin.write(json.dumps({"id": i, "cmd": "store_settings_set", "args": {"key": key, "value": value}}) + "\n")
    proc.stdin.flush()
    answered = 0
    while answered < len(settings):
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("headless program ended before the settings were written")
        if line.startswith('{"answer"'):
            if '"ok":true' not in line:
                raise RuntimeError(line)
            answered += 1
    proc.stdin.close()
    proc.wait(timeout=30)


def click_start(proc, env=None):
    """Presses the waiting card's start button, about 82 px above the capsule window's bottom edge."""
    ids = subprocess.run(["xdotool", "search", "--name", "^PELORINE$"], capture_output=True, text=True,
                         check=True, env=env).stdout.split()
    # GTK's small helper windows carry the title too; the capsule is the largest.
    geometries = []
    for window in ids:
        # A helper window found by the search can be gone by the time it is asked for its size.
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                             env=env)
        if out.returncode == 0:
            geometries.append(dict(line.split("=", 1) for line in out.stdout.split() if "=" in line))
    g = max(geometries, key=lambda g: int(g["WIDTH"]) * int(g["HEIGHT"]))
    x = int(g["X"]) + int(g["WIDTH"]) // 2
    y = int(g["Y"]) + int(g["HEIGHT"]) - 82
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, env=env)
    if proc.lines.wait_for(('"surface_change_requested","surface":"capsule"',), 20) is None:
        raise RuntimeError("the focus did not start")


class Lines:
    """Reads the program's log lines on a thread, so waits can end and the pipe never fills."""

    def __init__(self, stream):
        self.queue = queue.Queue()
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.queue.put(line)
        self.queue.put(None)

    def wait_for(self, keys, timeout):
        """The first line holding one of keys, or None after timeout seconds; raises if the program ended."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                raise RuntimeError("program ended")
            if any(k in line for k in keys):
                return line


def measure_capsule(program, env, focus):
    """CPU % over 10 s of the product program (its waiting card, or a running focus), PSS MiB, CPU % per process kind."""
    proc = subprocess.Popen([program], stdout=subprocess.PIPE, stdin=subprocess.PIPE, env=env, text=True)
    proc.lines = Lines(proc.stdout)
    if proc.lines.wait_for(('"surface_change_requested","surface":"card"',), 60) is None:
        raise RuntimeError("the card was never requested")
    # Under a bare X server the native resize is at times refused, and a later change of the card's height
    # supersedes the check of the first (neither line then); the card is drawn either way.
    proc.lines.wait_for(('"surface_change_applied","surface":"card"', '"surface_change_failed","surface":"card"'), 3)
    time.sleep(1)
    if focus:
        click_start(proc)
        time.sleep(1)
    pss = memory(descendants(proc.pid))[1]
    t0 = ticks_by_kind(descendants(proc.pid))
    time.sleep(IDLE_SECONDS)
    t1 = ticks_by_kind(descendants(proc.pid))
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    per_kind = {k: 100.0 * (t1[k] - t0[k]) / CLK_TCK / IDLE_SECONDS for k in KINDS}
    return sum(per_kind.values()), pss, per_kind


def capsule_main(build):
    """The product page: its waiting card idle and a running focus, next to a bare WebKitGTK window."""
    program = os.path.join(build, "pelorine-desktop")
    bare = os.path.join(build, "bench", "bare_webkit")
    env = dict(os.environ)
    env.setdefault("XDG_STATE_HOME", "/tmp/pelorine-bench/state")
    env.setdefault("XDG_DATA_HOME", "/tmp/pelorine-bench/data")
    env.setdefault("PELORINE_PRESENCE_ORIGIN", "off")  # a focus would otherwise reach for the built-in host
    # A hidden companion keeps the field still, so only the capsule's own work counts.
    seed_settings(program, env, {"onboarding_done": "true", "strength": "hidden"})
    median = lambda xs: sorted(xs)[len(xs) // 2]
    bare_cpu = median([measure([bare], ["loaded"], env)[3] for _ in range(RUNS)])
    waiting = median([measure_capsule(program, env, False)[0] for _ in range(RUNS)])
    focus = median([measure_capsule(program, env, True)[0] for _ in range(RUNS)])
    print(f"{'configuration':40} {'CPU %':>7}   ratio to bare")
    for name, cpu in [("bare WebKitGTK, defaults", bare_cpu), ("waiting card, idle", waiting), ("running focus", focus)]:
        print(f"{name:40} {cpu:>7.2f}   {cpu / bare_cpu if bare_cpu else float('nan'):.2f}")
    print(f"running focus / waiting card: {focus / waiting if waiting else float('nan'):.2f}")


def start_desktop(compositor):
    """An Xvfb of its own with openbox, and picom on it when asked: (DISPLAY, processes, last first)."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-noreset", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not report a display")
        number += chunk
    os.close(read)
    display = ":" + number.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    procs = [xvfb, subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL)]
    if compositor:
        procs.append(subprocess.Popen(["picom", "--backend", "xrender", "--no-vsync"], env=env,
                                      stderr=subprocess.DEVNULL))
    time.sleep(3)  # the window manager, and the compositor's selection, before the program looks
    return display, list(reversed(procs))


def compositor_main(build):
    """The product program on a desktop with a compositor and on one without, side by side in one run."""
    program = os.path.join(build, "pelorine-desktop")
    median = lambda xs: sorted(xs)[len(xs) // 2]
    root = "/tmp/pelorine-bench-compositor"
    # A tray host, as on a desktop with a tray: without one the item is made again during the first seconds,
    # inside the sample. Both programs share the session bus, and so the host.
    host = subprocess.Popen([os.path.join(build, "bench", "tray_host")], stdout=subprocess.PIPE, text=True)
    if "ready" not in host.stdout.readline():
        raise RuntimeError("tray host did not start")
    desktops = {}
    started = []  # every round's programs, ended whatever happens
    try:
        for name in ("with", "without"):
            desktops[name] = start_desktop(name == "with")
        envs = {}
        for name, (display, _) in desktops.items():
            home = f"{root}/{name}"
            env = dict(os.environ, DISPLAY=display, HOME=home, XDG_STATE_HOME=f"{home}/state",
                       XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config", NO_AT_BRIDGE="1",
                       PELORINE_PRESENCE_ORIGIN="off")
            env.pop("XAUTHORITY", None)  # the outer display's cookie; these servers take any local client
            seed_settings(program, env, {"onboarding_done": "true", "strength": "hidden"})
            envs[name] = env
        picom = next(p for p in desktops["with"][1] if p.args[0] == "picom")
        results = {(name, focus): [] for name in envs for focus in (False, True)}
        split = {(name, focus): [] for name in envs for focus in (False, True)}
        picom_cpu = {False: [], True: []}
        for run in range(RUNS):
            for focus in (False, True):
                procs = {}
                started.append(procs)
                for name, env in envs.items():
                    # Standard error kept per program, so a program that ends early says why.
                    err = open(f"{root}/{name}/stderr-run{run + 1}-{'focus' if focus else 'idle'}.txt", "w")
                    proc = subprocess.Popen([program], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                                            stderr=err, env=env, text=True)
                    err.close()
                    proc.err_path = err.name
                    proc.lines = Lines(proc.stdout)
                    procs[name] = proc
                for name, proc in procs.items():
                    # Each desktop must be what its row says, or the ratio compares nothing.
                    line = proc.lines.wait_for(('"window_pair_composited"',), 60)
                    if line is None or f'"composited":{"true" if name == "with" else "false"}' not in line:
                        raise RuntimeError(f"{name}: composited state {line!r}")
                    if proc.lines.wait_for(('"surface_change_requested","surface":"card"',), 60) is None:
                        raise RuntimeError(f"{name}: the card was never requested")
                time.sleep(2)
                if focus:
                    for name, proc in procs.items():
                        click_start(proc, envs[name])
                        # The pointer leaves, as after a click: left over the pill it would hold its controls out.
                        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True, env=envs[name])
                    time.sleep(1)
                # Both trees over the same seconds: the machine's load weighs on each alike.
                t0 = {name: ticks_by_kind(descendants(proc.pid)) for name, proc in procs.items()}
                c0 = cpu_ticks([picom.pid])
                time.sleep(COMPOSITOR_SECONDS)
                t1 = {name: ticks_by_kind(descendants(proc.pid)) for name, proc in procs.items()}
                c1 = cpu_ticks([picom.pid])
                for name, proc in procs.items():
                    if proc.poll() is not None:
                        with open(proc.err_path) as f:
                            tail = f.read()[-2000:]
                        raise RuntimeError(f"{name}: the program ended during the sample ({proc.returncode}):\n{tail}")
                picom_cpu[focus].append(100.0 * (c1 - c0) / CLK_TCK / COMPOSITOR_SECONDS)
                for name, proc in procs.items():
                    per_kind = {k: 100.0 * (t1[name][k] - t0[name][k]) / CLK_TCK / COMPOSITOR_SECONDS for k in KINDS}
                    results[(name, focus)].append(sum(per_kind.values()))
                    split[(name, focus)].append(per_kind)
                    print(f"# run {run + 1}, {'focus' if focus else 'idle'}, {name}: CPU % {sum(per_kind.values()):.2f} ("
                          + ", ".join(f"{k} {v:.2f}" for k, v in per_kind.items()) + ")", flush=True)
                    proc.send_signal(signal.SIGTERM)
                for proc in procs.values():
                    try:
                        proc.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()
    finally:
        for procs in started:
            for proc in procs.values():
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        for _, procs in desktops.values():
            for proc in procs:
                proc.terminate()
                proc.wait()
        host.terminate()
        host.wait()
    for (name, focus), values in results.items():
        print(f"# {name}, {'focus' if focus else 'idle'}: CPU % {[round(v, 2) for v in values]}")
    # The ratio of the medians, and the median of each round's ratio (its two samples share their seconds).
    print(f"{'configuration':30} {'CPU % with':>11} {'without':>8}   without / with   round ratios, median   picom %")
    for focus, label in ((False, "waiting card, idle"), (True, "running focus (the pill)")):
        with_cpu = median(results[("with", focus)])
        without = median(results[("without", focus)])
        rounds = [b / a for a, b in zip(results[("with", focus)], results[("without", focus)]) if a]
        print(f"{label:30} {with_cpu:>11.2f} {without:>8.2f}   {without / with_cpu if with_cpu else float('nan'):>14.2f}"
              f"   {', '.join(f'{r:.2f}' for r in rounds)}: {median(rounds):.2f}   {median(picom_cpu[focus]):>7.2f}")
    print(f"{'per process, median CPU % of each':40} " + " ".join(f"{k:>8}" for k in KINDS))
    for (name, focus), values in split.items():
        label = f"{'focus' if focus else 'idle'}, {name} a compositor"
        print(f"{label:40} " + " ".join(f"{median([v[k] for v in values]):>8.2f}" for k in KINDS))


def floor_main(build, program):
    """The product program next to the bare windows' delivery floor, in one run."""
    program = program or os.path.join(build, "pelorine-desktop")
    bare = os.path.join(build, "bench", "bare_webkit")
    env = dict(os.environ)
    env.setdefault("XDG_STATE_HOME", "/tmp/pelorine-bench/state")
    env.setdefault("XDG_DATA_HOME", "/tmp/pelorine-bench/data")
    env.setdefault("PELORINE_PRESENCE_ORIGIN", "off")  # a focus would otherwise reach for the built-in host
    seed_settings(program, env, {"onboarding_done": "true", "strength": "hidden"})
    # A tray host, as on a desktop with a tray: the item registers instead of falling back to a status icon.
    host = subprocess.Popen([os.path.join(build, "bench", "tray_host")], stdout=subprocess.PIPE, text=True)
    if "ready" not in host.stdout.readline():
        raise RuntimeError("tray host did not start")
    median = lambda xs: sorted(xs)[len(xs) // 2]
    shared = ["--share-process", "--no-hw-acceleration"]
    gl = ["--share-process", "--transparent"]
    bare_rows = [
        ("floor: per-event calls, no GL", [bare, *shared, "--feed"]),
        ("batched calls, no GL", [bare, *shared, "--feed-batched"]),
        ("bare windows without calls, no GL", [bare, *shared]),
        ("floor: per-event calls, transparent GL", [bare, *gl, "--feed"]),
        ("batched calls, transparent GL", [bare, *gl, "--feed-batched"]),
        ("batched, one window's unlistened event left out, GL", [bare, *gl, "--feed-filtered"]),
        ("bare windows without calls, transparent GL", [bare, *gl]),
    ]
    def bare_case(argv):
        _, _, pss, cpu, _, per_kind = measure(argv, ["loaded"], env)
        return cpu, pss, per_kind

    # Each case gives (CPU %, PSS MiB, CPU % per process kind). The rows take
    # turns, so a slow spell of the machine spreads over all of them instead
    # of skewing one.
    cases = [(name, lambda argv=argv: bare_case(argv)) for name, argv in bare_rows]
    cases += [(name, lambda focus=focus: measure_capsule(program, env, focus))
              for name, focus in [("program idle", False), ("program, focus running", True)]]
    samples = {name: [] for name, _ in cases}
    split = {name: [] for name, _ in cases}
    try:
        for run in range(RUNS):
            for name, run_case in cases:
                cpu, pss, per_kind = run_case()
                samples[name].append((cpu, pss))
                split[name].append(per_kind)
                parts = ", ".join(f"{k} {v:.2f}" for k, v in per_kind.items())
                print(f"# run {run + 1}, {name}: CPU % {cpu:.2f} ({parts}), PSS MiB {pss:.1f}", flush=True)
    finally:
        host.terminate()
        host.wait()
    rows = {name: (median([c for c, _ in values]), median([p for _, p in values])) for name, values in samples.items()}
    for name, values in samples.items():
        print(f"# {name}: CPU % {[round(c, 2) for c, _ in values]}, PSS MiB {[round(p, 1) for _, p in values]}")
    floors = {"no GL": rows["floor: per-event calls, no GL"], "GL": rows["floor: per-event calls, transparent GL"]}
    print(f"{'configuration':52} {'CPU %':>7} {'PSS MiB':>8}   x floor no GL (CPU/PSS)   x floor GL (CPU/PSS)")
    for name, (cpu, pss) in rows.items():
        ratios = "   ".join(f"{cpu / f[0] if f[0] else float('nan'):.2f} / {pss / f[1]:.2f}" for f in floors.values())
        print(f"{name:52} {cpu:>7.2f} {pss:>8.1f}   {ratios}")
    print(f"{'per process, median CPU % of each':52} " + " ".join(f"{k:>8}" for k in KINDS))
    for name, values in split.items():
        print(f"{name:52} " + " ".join(f"{median([v[k] for v in values]):>8.2f}" for k in KINDS))
    print(json.dumps({k: {"cpu_pct": round(v[0], 2), "pss_mib": round(v[1], 1)} for k, v in rows.items()},
                     ensure_ascii=False))


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--capsule":
        capsule_main(sys.argv[1])
        return
    if len(sys.argv) > 2 and sys.argv[2] == "--compositor":
        compositor_main(sys.argv[1])
        return
    if len(sys.argv) > 2 and sys.argv[2] == "--floor":
        # An optional third argument names another program binary (an earlier build) to measure.
        floor_main(sys.argv[1], sys.argv[3] if len(sys.argv) > 3 else None)
        return
    build = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
    shell = os.path.join(build, "tests", "pelorine-desktop-testbed")
    bare = os.path.join(build, "bench", "bare_webkit")
    env = dict(os.environ)
    env.setdefault("XDG_STATE_HOME", "/tmp/pelorine-bench/state")
    env.setdefault("XDG_DATA_HOME", "/tmp/pelorine-bench/data")
    env.setdefault("PELORINE_PRESENCE_ORIGIN", "off")  # a focus would otherwise reach for the built-in host
    shell_loaded = ['"label":"capsule"', '"label":"overlay"']
    # The capsule reports its label after the overlay's at times; either order.
    configs = [
        ("shell (shared process, no GL, sandbox)", [shell], shell_loaded),
        ("bare WebKitGTK, defaults", [bare], ["loaded"]),
        ("bare, shared process", [bare, "--share-process"], ["loaded"]),
        ("bare, no GL", [bare, "--no-hw-acceleration"], ["loaded"]),
        ("bare, shared process + no GL", [bare, "--share-process", "--no-hw-acceleration"], ["loaded"]),
    ]
    results = {}
    for name, argv, loaded in configs:
        samples = [measure(argv, loaded, env) for _ in range(RUNS)]
        best = lambda i: sorted(s[i] for s in samples)[len(samples) // 2]
        results[name] = {
            "startup_s": round(best(0), 3),
            "rss_mib": round(best(1), 1),
            "pss_mib": round(best(2), 1),
            "idle_cpu_pct": round(best(3), 2),
            "processes": samples[-1][4],
        }
    base = results["bare WebKitGTK, defaults"]
    print(f"{'configuration':40} {'start-up':>9} {'RSS MiB':>9} {'PSS MiB':>9} {'CPU %':>7}   ratios vs bare defaults")
    for name, r in results.items():
        ratio = (f"{r['startup_s'] / base['startup_s']:.2f} / {r['rss_mib'] / base['rss_mib']:.2f} / "
                 f"{r['pss_mib'] / base['pss_mib']:.2f}")
        print(f"{name:40} {r['startup_s']:>8.3f}s {r['rss_mib']:>9.1f} {r['pss_mib']:>9.1f} "
              f"{r['idle_cpu_pct']:>7.2f}   {ratio}")
    print(json.dumps(results, ensure_ascii=False))


if __name__ == "__main__":
    main()
