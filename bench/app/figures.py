#!/usr/bin/env python3
"""Figures a user feels, measured on the whole-app set-up of the whole-app
test (tests/whole_app/session.py): the real window under Xvfb, fake providers
and a fake agent gateway on loopback, a private sound server.

  start      launch to the window mapped, and to the stage's first paint
             (the window's pixels first showing the page), cold (fresh
             data and cache homes, once) and warm (the same homes again)
  memory     PSS of the app and its WebKit processes after 10 s idle
  idle CPU   CPU time of the same processes with the stage shown, over
             several windows of a few seconds
  turn       speech end to the turn at the gateway, minus the speech-end
             delay; the final reply's delivery to the synthesis request;
             the synthesis request to sound on the sink, split where the
             sound server can see it (the playback stream appearing, the
             first sound) and less the reply audio's own quiet start
  hops       one reply's way hop by hop, every hop on CLOCK_MONOTONIC: the
             fakes' events, the app's marks (ORVANE_HOP_TRACE: the core's on
             the monotonic clock, the page's on its epoch clock, mapped onto
             the monotonic one), the sound server's stream and first sound

Every figure is the median of several runs with its spread (lowest and
highest) and the runs themselves; the machine's load average is printed
beside each group, as the figures move with it. Run by figures.sh. Prints
one line per figure with its goal; never fails on a figure (it is no test).
Start, memory and CPU are taken without an accessibility client, as most
users run it; the turns need one to find Speak.
"""
import os
import statistics
import subprocess
import sys
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "whole_app"))
import session  # noqa: E402
from session import now_ms  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = 10
CPU_WINDOWS = 5
CPU_WINDOW_SECONDS = 4
WARM_STARTS = 5
TURNS = int(os.environ.get("ORVANE_FIGURES_TURNS", "6"))
SINK_LEVEL = 300  # what session.SinkWatch counts as sound


def load_average():
    one, five, fifteen = os.getloadavg()
    return "load %.1f %.1f %.1f" % (one, five, fifteen)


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


# The start's way, in order: (label, where its time comes from, its mark there).
START_STEPS = [
    ("main entered", "core", "main entered"),
    ("context built", "core", "context built"),
    ("display opened (gtk_init)", "core", "display opened"),
    ("registered on the session bus", "core", "registered on the bus"),
    ("window shown (request flushed)", "core", "window shown"),
    ("window mapped (the app told)", "core", "window mapped"),
    ("window mapped (X, xdotool)", "screen", "mapped"),
    ("window drawn (its first frame)", "core", "window drawn"),
    ("page module loaded", "core", "page module loaded"),
    ("core built", "core", "core built"),
    ("network process launched (10 ms ticks)", "process", "WebKitNetworkPr"),
    ("web view created", "core", "web view created"),
    ("load_uri called", "core", "load_uri called"),
    ("web process launched (10 ms ticks)", "process", "WebKitWebProces"),
    ("load_uri returned", "core", "load_uri returned"),
    ("first page request", "core", "page request /"),
    ("load committed", "core", "load committed"),
    ("presence canvas's first frame", "page", "presence first frame"),
    ("load finished", "core", "load finished"),
    ("stage's first paint (screen)", "screen", "painted"),
]


def process_starts(root_pid):
    """When each process under the app began, by name, on CLOCK_MONOTONIC in ms.

    The kernel counts a process's start in clock ticks since boot (CLOCK_BOOTTIME),
    so these have the tick's resolution (10 ms at 100 Hz)."""
    boot_to_monotonic = (time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic()) * 1000
    starts = {}
    for pid in descendants(root_pid):
        try:
            with open("/proc/%d/stat" % pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        at = int(fields[19]) / TICKS * 1000 - boot_to_monotonic  # starttime
        starts.setdefault(process_name(pid), at)
    return starts


def start_steps(log_text, started, mapped, painted, processes=None):
    """Each start step's time after the launch, in ms (None where its mark is missing)."""
    epoch_offset = time.time() * 1000 - now_ms()
    marks = app_marks(log_text, epoch_offset, started)
    screen = {"mapped": mapped, "painted": painted}
    steps = {}
    for label, source, name in START_STEPS:
        if source == "screen":
            at = screen[name]
        elif source == "process":
            at = (processes or {}).get(name)
        else:
            at = next((t for s, n, t in marks if s == source and n == name), None)
        steps[label] = at - started if at is not None else None
    return steps


def measure_start(app, screen, env):
    """Milliseconds from launch to the window mapped and to the page painted, and every step between."""
    blank = screen.distinct_colours()
    started = now_ms()
    app.app = subprocess.Popen([app.app_binary], env=env, stdout=app.app_log, stderr=subprocess.STDOUT)
    mapped = session.wait_for(lambda: window_mapped() and now_ms(), 30, step=0.002)
    # The page is painted once the window shows more than its empty background.
    painted = session.wait_for(lambda: screen.distinct_colours() > max(blank, 2) + 4 and now_ms(), 30, step=0.005)
    # The page's first frame and the load's end may come a moment after the paint is seen.
    session.wait_for(lambda: "orvane hop load finished" in app.app_log_text(), 5, step=0.05)
    steps = start_steps(app.app_log_text(), started, mapped, painted, process_starts(app.app.pid))
    return (mapped - started if mapped else None), (painted - started if painted else None), steps


def quiet_env(app):
    # No accessibility bridge: the figures of a desktop without a screen reader.
    return dict(app.app_env(), NO_AT_BRIDGE="1", WEBKIT_A11Y_BUS_ADDRESS="")


def start_memory_cpu(app):
    screen = Screen()
    figures = {"cold": [], "warm": []}
    loads = {}
    for run in range(1 + WARM_STARTS):
        label = "cold" if run == 0 else "warm"
        # With the timing marks: each step of the start is read from the app's log.
        figures[label].append(measure_start(app, screen, dict(quiet_env(app), ORVANE_HOP_TRACE="1")))
        loads.setdefault(label, load_average())
        if run < WARM_STARTS:
            app.stop_app()
            time.sleep(1)
    time.sleep(IDLE_SECONDS)
    pids = descendants(app.app.pid)
    names = {pid: process_name(pid) for pid in pids}
    memory = {pid: pss_kib(pid) for pid in pids}
    loads["memory"] = load_average()
    cpu = {pid: [] for pid in pids}
    for _ in range(CPU_WINDOWS):
        before = {pid: cpu_ticks(pid) for pid in pids}
        time.sleep(CPU_WINDOW_SECONDS)
        after = {pid: cpu_ticks(pid) for pid in pids}
        for pid in pids:
            cpu[pid].append((after[pid] - before[pid]) / TICKS / CPU_WINDOW_SECONDS * 100)
    loads["cpu"] = load_average()
    app.stop_app()
    return figures, names, memory, cpu, loads


# --- the sound server ----------------------------------------------------------------

class StreamWatch:
    """Notes when playback streams appear on the private sound server."""

    def __init__(self, env):
        self.new_at = []
        self.process = subprocess.Popen(["pactl", "subscribe"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        for line in self.process.stdout:
            if "'new' on sink-input" in line:
                self.new_at.append(now_ms())

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


def quiet_start_ms(path):
    """How long the reply audio is quiet (below the sink watch's sound level) before it starts."""
    try:
        with wave.open(path) as audio:
            rate, width, channels = audio.getframerate(), audio.getsampwidth(), audio.getnchannels()
            frames = audio.readframes(audio.getnframes())
    except (OSError, wave.Error):
        return None
    if width != 2:
        return None
    step = width * channels
    for index in range(0, len(frames) - 1, step):
        if abs(int.from_bytes(frames[index:index + 2], "little", signed=True)) > SINK_LEVEL:
            return index / step / rate * 1000
    return None


# --- turns -----------------------------------------------------------------------------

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


# The reply's way, in order: (label, where the time comes from, its name there).
HOPS = [
    ("final reply posted (fake agent)", "fakes", "reply_posted"),
    ("reply event emitted (core)", "core", "event agent.reply emitted"),
    ("reply event on the main thread", "core", "event agent.reply delivered"),
    ("reply event in the page", "page", "reply event"),
    # The gate closes while the synthesis is asked for: both start from the reply event.
    ("gate-close command taken (core)", "core", "command push_to_talk taken"),
    ("gate-close command answered (core)", "core", "command push_to_talk handed over"),
    ("barge-in gate closed", "page", "gate closed"),
    ("synthesis requested (page)", "page", "synthesis requested"),
    ("synthesis command taken (core)", "core", "command synthesize_elevenlabs_tts taken"),
    ("synthesis request at the provider", "fakes", "tts"),
    ("provider's answer sent", "fakes", "tts_answer"),
    ("core's body complete", "core", "provider body read"),
    ("command returned (runtime thread)", "core", "command synthesize_elevenlabs_tts returned"),
    ("command answered (main thread)", "core", "command synthesize_elevenlabs_tts answered"),
    ("answer handed to the web view", "core", "command synthesize_elevenlabs_tts handed over"),
    ("bridge's answer in the page", "page", "audio answer in page"),
    ("synthesis answer in the speaker", "page", "synthesis answered"),
    ("element created", "page", "element prepared"),
    ("element can play", "page", "element can play"),
    ("echo guard's decode done", "page", "decoded"),
    ("play() called", "page", "play called"),
    ("playing", "page", "playing"),
    ("stream on the sound server", "sound", "stream"),
    ("first sound", "sound", "sound"),
]


def app_marks(log_text, epoch_offset_ms, since):
    """The app's marks after `since`, oldest first: [(source, name, monotonic ms)]."""
    marks = []
    for line in log_text.splitlines():
        for prefix, source, offset in (("orvane hop ", "core", 0.0), ("orvane page-hop ", "page", epoch_offset_ms)):
            if not line.startswith(prefix):
                continue
            name, _, at = line[len(prefix):].rpartition(" ")
            try:
                value = float(at) - offset
            except ValueError:
                continue
            if value >= since:
                marks.append((source, name, value))
    return sorted(marks, key=lambda mark: mark[2])


# The page's clock has a resolution of 1 ms: a mark may read up to this much before the hop above it.
PAGE_CLOCK_SLACK_MS = 2.0


def turn_hops(app, tts, final, sound, stream, since):
    """Each hop's time: the first of its mark that comes after the hop above it."""
    epoch_offset = time.time() * 1000 - now_ms()
    marks = app_marks(app.app_log_text(), epoch_offset, since)
    answer = app.fakes.wait_event("tts_answer", since, timeout=1)
    at = {}
    anchor = since
    for label, source, name in HOPS:
        if source == "fakes":
            event = {"reply_posted": final, "tts": tts, "tts_answer": answer}[name]
            found = event["at"] if event else None
        elif source == "sound":
            found = {"stream": stream, "sound": sound}[name]
        else:
            found = next((t for s, n, t in marks if s == source and n == name and t >= anchor - PAGE_CLOCK_SLACK_MS),
                         None)
        at[label] = found
        # A hop that may come out of order (the element's loading) does not move the anchor.
        if found is not None and name not in UNORDERED_HOPS:
            anchor = max(anchor, found)
    return at


UNORDERED_HOPS = {
    "command push_to_talk taken", "command push_to_talk handed over", "gate closed", "element can play", "stream"}


def one_turn(app, streams, since):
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
    stream = [t for t in streams.new_at if t > tts["at"]]
    to_stream = stream[0] - tts["at"] if stream and stream[0] <= sound[0] else None
    hops = turn_hops(app, tts, final, sound[0], stream[0] if to_stream is not None else None, since)
    return {
        "hops": hops,
        "overhead": turn["at"] - speech_end - session.SPEECH_END_DELAY_MS,
        "reply": tts["at"] - final["at"],
        "sound": sound[0] - tts["at"],
        "to_stream": to_stream,
        "stream_to_sound": sound[0] - stream[0] if to_stream is not None else None,
        "to_commit": commit["at"] - speech_end - session.SPEECH_END_DELAY_MS,
        "commit_to_gateway": turn["at"] - commit["at"],
    }


def close_first_run_guide():
    # A fresh HOME opens the first-run guide over the console; it is closed
    # before Speak is reached for, as a user does (and as the whole-app test does).
    close = session.wait_for_control("push button", "Close first-run guide", timeout=15)
    if close is not None:
        session.click(close)


def turn_figures(app, still_picture=False, without=""):
    """
    The turns; with `still_picture` the presence picture is drawn once per
    state and never animated; `without` names the page consumers taken away
    (see SWEEP).
    """
    trace = {"ORVANE_HOP_TRACE": "1"}
    if still_picture:
        trace["ORVANE_HOP_STILL_PICTURE"] = "1"
    if without:
        trace["ORVANE_HOP_WITHOUT"] = without
    os.environ.update(trace)
    try:
        app.start_app()
    finally:
        for name in trace:
            del os.environ[name]
    streams = StreamWatch(app.pulse.env)
    try:
        speak = session.wait_for_control("push button", "Speak", timeout=60)
        if speak is None:
            return [], None
        close_first_run_guide()
        speak = session.wait_for_control("push button", "Speak", timeout=10)
        if speak is None:
            return [], None
        since = now_ms()
        session.click(speak)
        app.fakes.wait_event("stt_audio", since, timeout=20)
        results = []
        # A turn the loaded machine lost on the way is taken again, a few times at most.
        for _ in range(TURNS + 4):
            if len(results) == TURNS:
                break
            time.sleep(2.5)  # voice detection re-arms 1.2 s after a reply
            since = now_ms()
            result = one_turn(app, streams, since)
            if result:
                results.append(result)
        return results, load_average()
    finally:
        streams.stop()
        app.stop_app()
        if os.environ.get("ORVANE_FIGURES_KEEP_LOG"):
            with open(os.environ["ORVANE_FIGURES_KEEP_LOG"], "w") as kept:
                kept.write(app.app_log_text())


# --- printing ----------------------------------------------------------------------------

def fmt(value, unit="ms"):
    return "n/a" if value is None else "%.1f %s" % (value, unit)


def row(name, values, goal, unit="ms", note=""):
    values = [v for v in values if v is not None]
    if not values:
        print("%-43s %-11s %s" % (name, "n/a", goal))
        return
    spread = "%.1f-%.1f" % (min(values), max(values)) if len(values) > 1 else "one run"
    print("%-43s %-11s %-10s (median of %d, %s: %s)%s" % (
        name, fmt(statistics.median(values), unit), goal, len(values), spread,
        ", ".join("%.1f" % v for v in values), note))


def main():
    app_binary, fakes_binary, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    try:
        app = session.WholeApp(app_binary, fakes_binary, port)
    except session.SkipTest as skip:
        print("figures skipped: %s" % skip)
        return 0
    try:
        starts = None
        if os.environ.get("ORVANE_FIGURES_TURNS_ONLY") != "1":
            starts, names, memory, cpu, loads = start_memory_cpu(app)
        turns, turn_load = turn_figures(app)
        # The yardstick, right after: the same build with the picture still.
        still_turns, still_load = turn_figures(app, still_picture=True)
        sweep = [(name, *turn_figures(app, without=name)) for name in sweep_names()]
        quiet = quiet_start_ms(os.path.join(app.work, "reply.wav"))
    finally:
        app.close()

    print("figure                                      median      goal")
    if starts is not None:
        print_start_memory_cpu(starts, names, memory, cpu, loads)
    if not turns:
        print("turn figures: no turn went through (see the whole-app test)")
        return 0
    print("-- turns (%s after the last)" % turn_load)
    print_turns(turns, turn_load, quiet)
    if still_turns:
        print("-- turns, the presence picture still (%s after the last)" % still_load)
        print_turns(still_turns, still_load, quiet, ", picture still")
        reply = statistics.median([t["reply"] for t in turns])
        still = statistics.median([t["reply"] for t in still_turns])
        print("final reply to synthesis request: %.1f ms animated against %.1f ms still: %.2f x (goal <= 1.5)" % (
            reply, still, reply / still if still else float("nan")))
    if sweep:
        print_sweep([("as shipped", turns, turn_load), ("picture still", still_turns, still_load)] + sweep)
    return 0


# The page's consumers the sweep takes away, one a run (ORVANE_FIGURES_SWEEP=all or a comma-separated few).
SWEEP = ["level-poll", "level-events", "barge-in-monitor", "barge-in-gate", "presence", "reply-poll",
         # The stylesheet's effects on the captions over the canvas (a user stylesheet takes each away).
         "caption-mask", "caption-backdrop", "caption-blur", "caption-rise",
         # Trials that keep the look: the captions' or the feed's painting contained.
         "caption-contained", "feed-contained",
         # Trials of the rise itself: which of its parts, or its way of moving, the element waits behind.
         "older-still", "rise-fade-only", "rise-move-only", "rise-by-top",
         # Where the frames' repaints reach: the console (but its buttons), the monitoring panel and the header unpainted.
         "console-hidden",
         # Which of them: the gauges set at each level update without their slide; the panel and header alone.
         "gauges-unmoved", "panel-header-hidden",
         # Which part of the console: its input level, its state line, its speech gauges, its tips.
         "level-hidden", "state-line-hidden", "timers-hidden", "tips-hidden",
         # Which blur: the one of the caption before the last two, or those of all older ones.
         "third-unblurred", "older-unblurred",
         # The older captions' fade made a step of their blur: one layer each instead of two.
         "blur-with-opacity",
         # What else a rise's frame paints: the presence canvas under the captions, the stage's shadow.
         "canvas-hidden", "stage-unshadowed",
         # The console laid out with the stage again, as before its containment.
         "console-uncontained"]


def sweep_names():
    asked = os.environ.get("ORVANE_FIGURES_SWEEP", "")
    if asked == "all":
        return SWEEP
    return [name for name in asked.split(",") if name in SWEEP]


# What the sweep prints of each run: (column, from hop, to hop); None takes the turn's own figure.
SWEEP_COLUMNS = [
    ("reply>synth", None, "reply"),
    ("synth>sound", None, "sound"),
    ("answer wait", "answer handed to the web view", "bridge's answer in the page"),
    ("made>canplay", "element created", "element can play"),
    ("play>playing", "play() called", "playing"),
    ("playing>sound", "playing", "first sound"),
]


def print_sweep(runs):
    """Each run's medians, one consumer taken away a run, beside the run as shipped."""
    print("-- the sweep: medians (ms) with one page consumer taken away a run")
    print("  %-18s %s  %s" % ("run", " ".join("%13s" % c for c, _, _ in SWEEP_COLUMNS), "turns, load"))
    for name, turns, load in runs:
        cells = []
        for _, start, end in SWEEP_COLUMNS:
            if start is None:
                values = [t[end] for t in turns]
            else:
                values = [t["hops"][end] - t["hops"][start] for t in turns
                          if t["hops"].get(end) is not None and t["hops"].get(start) is not None]
            cells.append("%13s" % ("%.1f" % statistics.median(values) if values else "n/a"))
        print("  %-18s %s  %d, %s" % (name, " ".join(cells), len(turns), load))


def print_start_memory_cpu(starts, names, memory, cpu, loads):
    print("-- start (%s cold, %s warm)" % (loads["cold"], loads["warm"]))
    row("cold start to window mapped", [s[0] for s in starts["cold"]], "-")
    row("cold start to stage's first paint", [s[1] for s in starts["cold"]], "-")
    row("warm start to window mapped", [s[0] for s in starts["warm"]], "< 100 ms")
    row("warm start to stage's first paint", [s[1] for s in starts["warm"]], "< 300 ms")
    print_start_steps(starts["warm"])
    print("-- rest (%s at the memory reading, %s after the CPU windows)" % (loads["memory"], loads["cpu"]))
    total = sum(memory.values()) / 1024
    print("%-43s %-11s %s" % ("PSS after %d s idle, total" % IDLE_SECONDS, fmt(total, "MB"), "< 200 MB"))
    for pid, name in names.items():
        print("    %-39s %s" % (name, fmt(memory[pid] / 1024, "MB")))
    windows = [sum(cpu[pid][i] for pid in names) for i in range(CPU_WINDOWS)]
    row("idle CPU, stage shown (%d s windows)" % CPU_WINDOW_SECONDS, windows, "< 0.5 %", unit="%")
    for pid, name in names.items():
        print("    %-39s %s" % (name, fmt(statistics.median(cpu[pid]), "%")))


def print_turns(turns, turn_load, quiet, variant=""):
    pick = lambda key: [t[key] for t in turns]  # noqa: E731
    row("turn overhead (speech end to gateway)" + variant, pick("overhead"), "< 120 ms")
    row("  of it: to the commit", pick("to_commit"), "-")
    row("  of it: commit to gateway", pick("commit_to_gateway"), "-")
    row("final reply to synthesis request" + variant, pick("reply"), "< 10 ms")
    row("synthesis request to sound on the sink" + variant, pick("sound"), "< 50 ms")
    row("  of it: request to the playback stream", pick("to_stream"), "-")
    row("  of it: stream to first sound", pick("stream_to_sound"), "-")
    if quiet is not None:
        print("  (the reply audio itself starts with %.1f ms below the sink's sound level)" % quiet)
    print_hops([t["hops"] for t in turns], turn_load)


def print_start_steps(starts):
    """The warm starts step by step: each mark after the launch and after the step above it."""
    print("-- warm start step by step, CLOCK_MONOTONIC, medians (spread) of %d starts" % len(starts))
    print("%-43s %-24s %s" % ("step", "ms after the step above", "ms after the launch"))
    previous = None
    for label, _, _ in START_STEPS:
        since_launch = [s[2][label] for s in starts if s[2][label] is not None]
        steps = [s[2][label] - s[2][previous] for s in starts
                 if previous and s[2][label] is not None and s[2][previous] is not None]
        print("  %-41s %-24s %s" % (label, median_spread(steps) if previous else "-", median_spread(since_launch)))
        if since_launch:
            previous = label
    blocking = [s[2]["load_uri returned"] - s[2]["load_uri called"] for s in starts
                if s[2]["load_uri returned"] is not None and s[2]["load_uri called"] is not None]
    main = [s[2]["main entered"] for s in starts if s[2]["main entered"] is not None]
    print("  exec to main %s (goal < 50 ms); webkit_web_view_load_uri blocks the main thread %s ms" % (
        median_spread(main), median_spread(blocking)))


def median_spread(values):
    if not values:
        return "n/a"
    return "%.1f (%.1f-%.1f)" % (statistics.median(values), min(values), max(values))


def print_hops(turns, load):
    """Each hop's time after the hop above it (negative: they overlap) and after the final reply was posted."""
    print("-- one reply hop by hop, CLOCK_MONOTONIC, medians (spread) of %d turns (%s after the last)" % (
        len(turns), load))
    print("%-43s %-24s %s" % ("hop", "ms after the hop above", "ms after the final reply posted"))
    previous = None
    for label, _, _ in HOPS:
        steps = [t[label] - t[previous] for t in turns
                 if previous and t[label] is not None and t[previous] is not None]
        since_final = [t[label] - t[HOPS[0][0]] for t in turns if t[label] is not None and t[HOPS[0][0]] is not None]
        print("  %-41s %-24s %s" % (label, median_spread(steps) if previous else "-", median_spread(since_final)))
        if since_final:
            previous = label


if __name__ == "__main__":
    sys.exit(main())
