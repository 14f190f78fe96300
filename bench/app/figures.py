#!/usr/bin/env python3
"""Figures a user feels, measured on the whole-app set-up of the whole-app
test (tests/whole_app/session.py): the real window under Xvfb, fake providers
and a fake agent gateway on loopback, a private sound server.

  start      launch to the window mapped, and to the stage's first paint
             (the window's pixels first showing the page), cold (fresh
             data and cache homes) and warm (the same homes again)
  memory     PSS of the app and its WebKit processes after 10 s idle
  idle CPU   CPU time of the same processes over 10 s with the stage shown
  turn       speech end to the turn at the gateway, minus the speech-end
             delay; the final reply's delivery to the synthesis request;
             the synthesis answer to sound on the sink

Run by figures.sh. Prints one line per figure with its goal; never fails on
a figure (it is no test). Start, memory and CPU are taken without an
accessibility client, as most users run it; the turns need one to find Speak.
"""
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "whole_app"))
import session  # noqa: E402
from session import now_ms  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = 10
TURNS = 3


# --- processes -------------------------------------------------------------------

def descendants(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except OSError:
        return 0


# --- the window --------------------------------------------------------------------

def window_mapped():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Hey Orvane$"],
                           capture_output=True, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


class Screen:
    def __init__(self):
        self.display = Gdk.Display.open(os.environ["DISPLAY"])
        self.root = self.display.get_default_screen().get_root_window()

    def distinct_colours(self, width=980, height=800, step=20):
        pixbuf = Gdk.pixbuf_get_from_window(self.root, 0, 0, width, height)
        if pixbuf is None:
            return 0
        pixels = pixbuf.get_pixels()
        stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
        colours = set()
        for y in range(0, height, step):
            row = y * stride
            for x in range(0, width, step):
                at = row + x * channels
                colours.add(pixels[at:at + 3])
        return len(colours)


def measure_start(app, screen, env):
    """Milliseconds from launch to the window mapped and to the page painted."""
    blank = screen.distinct_colours()
    started = now_ms()
    app.app = subprocess.Popen([app.app_binary], env=env, stdout=app.app_log, stderr=subprocess.STDOUT)
    mapped = session.wait_for(lambda: window_mapped() and now_ms(), 30, step=0.002)
    # The page is painted once the window shows more than its empty background.
    painted = session.wait_for(lambda: screen.distinct_colours() > max(blank, 2) + 4 and now_ms(), 30, step=0.005)
    return (mapped - started if mapped else None), (painted - started if painted else None)


def quiet_env(app):
    # No accessibility bridge: the figures of a desktop without a screen reader.
    return dict(app.app_env(), NO_AT_BRIDGE="1", WEBKIT_A11Y_BUS_ADDRESS="")


def start_memory_cpu(app):
    screen = Screen()
    figures = {}
    for label in ("cold", "warm"):
        mapped, painted = measure_start(app, screen, quiet_env(app))
        figures[label] = (mapped, painted)
        if label == "cold":
            app.stop_app()
            time.sleep(1)
    time.sleep(IDLE_SECONDS)
    pids = descendants(app.app.pid)
    names = {pid: process_name(pid) for pid in pids}
    memory = {pid: pss_kib(pid) for pid in pids}
    before = {pid: cpu_ticks(pid) for pid in pids}
    time.sleep(IDLE_SECONDS)
    after = {pid: cpu_ticks(pid) for pid in pids}
    cpu = {pid: (after[pid] - before[pid]) / TICKS / IDLE_SECONDS * 100 for pid in pids}
    app.stop_app()
    return figures, names, memory, cpu


def trailing_quiet_ms(pcm, level=0.0025):
    """How long the speech's quiet tail lasts (below the page's stop level)."""
    frame = session.RATE // 100 * 2  # 10 ms
    samples = len(pcm) // frame
    for index in range(samples - 1, -1, -1):
        chunk = pcm[index * frame:(index + 1) * frame]
        values = [int.from_bytes(chunk[i:i + 2], "little", signed=True) for i in range(0, len(chunk), 2)]
        if (sum(v * v for v in values) / len(values)) ** 0.5 / 32768 > level:
            return (samples - 1 - index) * 10.0
    return 0.0


def one_turn(app, since):
    speech = session.pcm_of(session.SPOKEN_SENTENCE)
    app.microphone.say(speech).wait(30)
    # Speech ends where its last audible frame went into the microphone.
    speech_end = app.microphone.speech_ended_at - trailing_quiet_ms(speech)
    turn = app.fakes.wait_event("turn", since, timeout=40)
    final = app.fakes.wait_event("reply_posted", since, count=2, timeout=15)
    tts = app.fakes.wait_event("tts", since, timeout=20)
    sound = session.wait_for(lambda: [t for t in app.sink.sound_at if tts and t > tts["at"]], 15)
    session.wait_for(lambda: not app.sink_inputs(), 20, step=0.1)
    commit = app.fakes.wait_event("stt_commit", since, timeout=1)
    if not (turn and final and tts and sound and commit):
        return None
    return (turn["at"] - speech_end - session.SPEECH_END_DELAY_MS, tts["at"] - final["at"], sound[0] - tts["at"],
            commit["at"] - speech_end - session.SPEECH_END_DELAY_MS, turn["at"] - commit["at"])


def close_first_run_guide():
    # A fresh HOME opens the first-run guide over the console; it is closed
    # before Speak is reached for, as a user does (and as the whole-app test does).
    close = session.wait_for_control("push button", "Close first-run guide", timeout=15)
    if close is not None:
        session.click(close)


def turn_figures(app):
    app.start_app()
    speak = session.wait_for_control("push button", "Speak", timeout=60)
    if speak is None:
        return []
    close_first_run_guide()
    speak = session.wait_for_control("push button", "Speak", timeout=10)
    if speak is None:
        return []
    since = now_ms()
    session.click(speak)
    app.fakes.wait_event("stt_audio", since, timeout=20)
    results = []
    for _ in range(TURNS):
        time.sleep(2.5)  # voice detection re-arms 1.2 s after a reply
        since = now_ms()
        result = one_turn(app, since)
        if result:
            results.append(result)
    app.stop_app()
    return results


def fmt(value, unit="ms"):
    return "n/a" if value is None else "%.1f %s" % (value, unit)


def main():
    app_binary, fakes_binary, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        app = session.WholeApp(app_binary, fakes_binary, port)
    except session.SkipTest as skip:
        print("figures skipped: %s" % skip)
        return 0
    try:
        starts, names, memory, cpu = start_memory_cpu(app)
        turns = turn_figures(app)
    finally:
        app.close()

    print("figure                                  value        goal")
    for label in ("cold", "warm"):
        mapped, painted = starts[label]
        goal = "< 100 ms" if label == "warm" else "-"
        print("%-39s %-12s %s" % ("%s start to window mapped" % label, fmt(mapped), goal))
        print("%-39s %-12s %s" % ("%s start to stage's first paint" % label, fmt(painted), "-"))
    total = sum(memory.values()) / 1024
    print("%-39s %-12s %s" % ("PSS after %d s idle, total" % IDLE_SECONDS, fmt(total, "MB"), "< 220 MB"))
    for pid, name in names.items():
        print("    %-35s %s" % (name, fmt(memory[pid] / 1024, "MB")))
    print("%-39s %-12s %s" % ("idle CPU over %d s, stage shown" % IDLE_SECONDS, fmt(sum(cpu.values()), "%"),
                              "< 1 % of a core"))
    for pid, name in names.items():
        print("    %-35s %s" % (name, fmt(cpu[pid], "%")))
    if turns:
        names = ("turn overhead (speech end to gateway)", "final reply to synthesis request",
                 "synthesis bytes to sound on the sink", "  of the overhead: to the commit", "  of the overhead: commit to gateway")
        goals = ("< 120 ms", "< 10 ms", "< 50 ms", "-", "-")
        for index, (name, goal) in enumerate(zip(names, goals)):
            values = [t[index] for t in turns]
            print("%-39s %-12s %s   (median of %d: %s)" % (name, fmt(statistics.median(values)), goal, len(values),
                                                          ", ".join("%.1f" % v for v in values)))
    else:
        print("turn figures: no turn went through (see the whole-app test)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
