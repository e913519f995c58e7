#!/usr/bin/python3
"""Figures of the application window, run by hand on a quiet machine:

  TAVRO_PC=build/release/src/tavro-pc TAVRO_DEVBACKEND=build/release/tools/devbackend/tavro-devbackend \\
    xvfb-run -a -s "-screen 0 960x680x24" /usr/bin/python3 tests/bench/window_bench.py

- start to first paint: from starting tavro-pc until the page's own background
  is on the display (before it, the window shows #05080A and the screen black);
- memory: the proportional set size (PSS) of the whole process tree
  (tavro-pc and WebKit's processes) with the home screen shown;
- processor use of that tree: shown and connected (the connect effect
  turning), and over 60 s hidden (started with -autostart) and connected,
  while the status poll and the page's 20 s subscription loop run.
"""

import os
import statistics
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "window"))
from harness import TAVRO_PC, Session, wait_for  # noqa: E402

WINDOW_BACKGROUND = (5, 8, 10)


def centre_pixel():
    root = Gdk.get_default_root_window()
    pixels = Gdk.pixbuf_get_from_window(root, root.get_width() // 2, root.get_height() - 20, 1, 1).get_pixels()
    return tuple(pixels[:3])


def first_paint_ms(session):
    started = time.monotonic()
    app = subprocess.Popen([TAVRO_PC], env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            pixel = centre_pixel()
            if pixel not in ((0, 0, 0), WINDOW_BACKGROUND):
                return (time.monotonic() - started) * 1000
            if time.monotonic() - started > 30:
                raise RuntimeError("no paint in 30 s")
            time.sleep(0.002)
    finally:
        app.kill()
        app.wait()
        time.sleep(0.5)  # let WebKit's processes go with it


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
    return total


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            fields = stat_fields(p)
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            continue
    return total / os.sysconf("SC_CLK_TCK")


def settle_and_measure(app, seconds):
    """Processor share of the application's tree over `seconds`."""
    pids = tree(app.pid)
    before, t0 = cpu_seconds(pids), time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pids) - before) / (time.monotonic() - t0)


def main():
    session = Session()
    try:
        paints = [first_paint_ms(session) for _ in range(5)]
        print(f"start to first paint: median {statistics.median(paints):.0f} ms (runs: "
              + ", ".join(f"{p:.0f}" for p in paints) + ")")

        # Signed in and connected once under the driver; the figures below
        # are of the application as a person starts it, without automation.
        session.start_app()
        session.sign_in_by_code()
        session.element("btnConnect").click()
        wait_for("connected", lambda: session.text_of("chipText") == "Подключено")
        session.driver.quit()
        session.driver = None
        time.sleep(1)

        app = subprocess.Popen([TAVRO_PC], env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(8)  # the home screen, its subscription card and the connected effect
        pids = tree(app.pid)
        print(f"memory with the home screen shown: {pss_kib(pids) / 1024:.0f} MiB PSS in {len(pids)} processes")
        print(f"shown, connected (the effect turning): {settle_and_measure(app, 20):.2f} % of one core")
        app.kill()
        app.wait()
        time.sleep(1)

        app = subprocess.Popen([TAVRO_PC, "-autostart"], env=session.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        time.sleep(8)
        print(f"hidden, connected, idle: {settle_and_measure(app, 60):.2f} % of one core over 60 s")
        app.kill()
        app.wait()
    finally:
        session.close()


if __name__ == "__main__":
    main()
