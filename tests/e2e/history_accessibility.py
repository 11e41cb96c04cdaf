#!/usr/bin/env python3
"""The history window as assistive technology and the keyboard meet it, in the
real program's web view: the month grid holds its weeks as rows and every day
as a cell of them on the accessibility bus, and the day the arrow keys focus
after a pointer press shows the 2-px focus ring.

Run inside its own X display and session bus (CTest: xvfb-run ...
dbus-run-session -- python3 history_accessibility.py <testbed>); the bus of
at-spi2-core comes up on demand. Every wait is bounded (scaled by
PELORINE_TEST_TIME_SCALE)."""

import calendar
import datetime
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SCALE = max(1.0, float(os.environ.get("PELORINE_TEST_TIME_SCALE", "1") or "1"))
BOUND = 60 * SCALE
TESTBED = None


def eventually(check, bound=BOUND, what="condition"):
    deadline = time.monotonic() + bound
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what}: not within {bound:.0f} s")
        time.sleep(0.2)


def home_environment(home):
    return {
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
    }


class Program:
    """The test bed with the product's page: scripts in, JSON lines out."""

    def __init__(self, home):
        env = dict(os.environ)
        env.pop("NO_AT_BRIDGE", None)
        env.update(home_environment(home), PELORINE_PRESENCE_ORIGIN="off")
        self.process = subprocess.Popen(
            [TESTBED, "--product-page"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=env,
            text=True,
        )
        self.replies = queue.Queue()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith('{"eval"'):
                try:
                    self.replies.put(json.loads(line))
                except ValueError:
                    pass

    def eval(self, script, to):
        self.next_id += 1
        ask = self.next_id
        self.process.stdin.write(json.dumps({"eval": ask, "to": to, "script": script}) + "\n")
        self.process.stdin.flush()
        deadline = time.monotonic() + 20 * SCALE
        while time.monotonic() < deadline:
            try:
                reply = self.replies.get(timeout=0.5)
            except queue.Empty:
                continue
            if reply.get("eval") == ask:
                return None if "error" in reply else reply.get("value")
        return None

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10 * SCALE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def prepare_session(home):
    """Services the bus starts (the keyring among them) keep to the test's home;
    the toolkits on this bus are told that assistive technology listens."""
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.call_sync(
        "org.freedesktop.DBus",
        "/org/freedesktop/DBus",
        "org.freedesktop.DBus",
        "UpdateActivationEnvironment",
        GLib.Variant("(a{ss})", (home_environment(home),)),
        None,
        Gio.DBusCallFlags.NONE,
        int(10_000 * SCALE),
        None,
    )
    bus.call_sync(
        "org.a11y.Bus",
        "/org/a11y/bus",
        "org.freedesktop.DBus.Properties",
        "Set",
        GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))),
        None,
        Gio.DBusCallFlags.NONE,
        int(10_000 * SCALE),
        None,
    )


def find(node, predicate, depth=0):
    """The first node below `node` (itself included) that matches, depth first."""
    if node is None or depth > 60:
        return None
    try:
        if predicate(node):
            return node
        count = node.childCount
    except Exception:
        return None
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        found = find(child, predicate, depth + 1)
        if found is not None:
            return found
    return None


def children(node):
    out = []
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            out.append(child)
    return out


class HistoryAccessibility(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="pelorine-a11y-")
        os.makedirs(os.path.join(cls.home, "config", "gtk-3.0"))
        with open(os.path.join(cls.home, "config", "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=false\n")
        prepare_session(cls.home)
        cls.program = Program(cls.home)
        eventually(lambda: cls.program.eval("!!document.querySelector('.widget-root')", "capsule"), what="the capsule page")
        cls.program.eval(
            "window.pelorineBridge.invoke('open_history_window_command', {entrySurface: 'capsule_dots'}).then(() => true)",
            "capsule",
        )
        eventually(
            lambda: cls.program.eval("document.querySelectorAll('[role=gridcell]').length > 27", "history"),
            what="the history page",
        )

    @classmethod
    def tearDownClass(cls):
        cls.program.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_the_grid_shows_each_week_as_a_row_of_day_cells(self):
        import pyatspi

        today = datetime.date.today()
        days = calendar.monthrange(today.year, today.month)[1]
        name = f"{today.year}年{today.month}月の記録"
        desktop = pyatspi.Registry.getDesktop(0)

        def grid():
            return find(desktop, lambda n: n.getRole() == pyatspi.ROLE_TABLE and n.name == name)

        table = eventually(grid, what=f"a table named {name} on the accessibility bus")

        def cells_by_row():
            rows = [c for c in children(table) if c.getRole() == pyatspi.ROLE_TABLE_ROW]
            return [[c.name for c in children(r) if c.getRole() == pyatspi.ROLE_TABLE_CELL] for r in rows]

        # The tree fills in as the page's accessibility objects are made.
        rows = eventually(lambda: (lambda r: r if sum(map(len, r)) == days else None)(cells_by_row()), what="every day")
        first_weekday = (datetime.date(today.year, today.month, 1).weekday() + 1) % 7  # Sunday first
        self.assertEqual(len(rows[0]), 7 - first_weekday)
        self.assertTrue(all(len(r) == 7 for r in rows[1:-1]), rows)
        flat = [cell for row in rows for cell in row]
        for day, cell in enumerate(flat, start=1):
            self.assertTrue(re.match(rf"^{today.month}月{day}日 \S+曜日", cell), f"cell {day}: {cell!r}")

    def test_the_day_focused_by_the_arrows_after_a_pointer_press_shows_the_ring(self):
        window = eventually(
            lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--name", "^きろく$"], capture_output=True, text=True
            ).stdout.split(),
            what="the history window on the X server",
        )[0]
        # The 1st is never a future day, so it takes the pointer.
        at = self.program.eval(
            "(() => { const r = document.querySelector('[data-date$=\"-01\"]').getBoundingClientRect();"
            " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()",
            "history",
        )
        self.assertIsNotNone(at)
        subprocess.run(["xdotool", "mousemove", "--window", window, str(at[0]), str(at[1])], check=True)
        subprocess.run(["xdotool", "click", "1"], check=True)
        eventually(
            lambda: self.program.eval("document.activeElement.dataset.date?.endsWith('-01') === true", "history"),
            what="the 1st focused by the pointer",
        )
        subprocess.run(["xdotool", "key", "--window", window, "Right"], check=True)
        ring = eventually(
            lambda: (lambda v: v if v and v[0].endswith("-02") else None)(
                self.program.eval(
                    "(() => { const e = document.activeElement; const s = getComputedStyle(e);"
                    " return [e.dataset.date || '', s.outlineStyle, s.outlineWidth]; })()",
                    "history",
                )
            ),
            what="the 2nd focused by the arrow key",
        )
        self.assertEqual(ring[1:], ["solid", "2px"])


if __name__ == "__main__":
    TESTBED = sys.argv.pop(1)
    unittest.main(verbosity=2)
