#!/usr/bin/env python3
"""What the window costs: the CPU of the app and all its processes (the UI
process, WebKit's web, network and GPU processes, every thread of each)
while the stage is silenced, listening (Speak on, a silent microphone),
thinking (a turn sent, the gateway holding its reply), speaking (a long
synthesised reply playing) and hidden (the window unmapped, as a minimised
window is), on each rendering path the web view offers.

Beside it, over the same seconds, a bare WebKitGTK window of the same size
(bare_canvas.py: one canvas of the presence canvas's size redrawn on every
animation frame) on the same rendering path, on an X server of its own, so
each one's X server cost is its own. The machine is shared: the figure that
counts is the ratio of the two, measured side by side.

Run by window_cost.sh inside the whole-app set-up (tests/whole_app/session.py):
  window_cost.py APP FAKES PORT [--seconds S] [--paths a,b,...] [--screenshot PATH]
Paths: shipped (the app's own choice), webkit-default (no setting touched; with
ORVANE_FIGURES_APP, an earlier build), always, on-demand, never (the policy
forced through ORVANE_HARDWARE_ACCELERATION), no-compositing
(WEBKIT_DISABLE_COMPOSITING_MODE=1), skia-cpu (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1),
no-level-poll (shipped, the page's level poll taken away: beside shipped, the poll's own cost).
WINDOW_COST_SHOTS=DIR keeps a screenshot after each Speak or Silence click.
Prints one table a path; never fails on a figure (it is no test).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "whole_app"))
sys.path.insert(0, here)
import session  # noqa: E402
from session import now_ms  # noqa: E402
from figures import Gdk, cpu_ticks, descendants, load_average, process_name  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
STATES = ("shown", "silenced", "listening", "thinking", "speaking", "hidden")
LEVEL_POLL_MS = 80  # the page's level poll, from Speak's first press on
SENTENCE = "The moon has no weather at all, only sunshine and shadow, and a sky that stays black all day. "

# name: (the app's environment, the bare canvas's arguments and environment)
PATHS = {
    "shipped": ({}, None),  # the app's own choice; the bare canvas mirrors it
    # No setting touched (an app that sets none, such as an earlier build: ORVANE_FIGURES_APP).
    "webkit-default": ({}, ([], {})),
    "always": ({"ORVANE_HARDWARE_ACCELERATION": "always"}, (["--policy", "always"], {})),
    "on-demand": ({"ORVANE_HARDWARE_ACCELERATION": "on-demand"}, (["--policy", "on-demand"], {})),
    "never": ({"ORVANE_HARDWARE_ACCELERATION": "never"}, (["--policy", "never"], {})),
    # The 2D canvas on the CPU, the rest as WebKit has it (the bare canvas only; the app has no such switch).
    "canvas-cpu": ({}, (["--canvas-acceleration", "off"], {})),
    "no-compositing": ({"ORVANE_HARDWARE_ACCELERATION": "always", "WEBKIT_DISABLE_COMPOSITING_MODE": "1"},
                       (["--policy", "always"], {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})),
    "skia-cpu": ({"ORVANE_HARDWARE_ACCELERATION": "always", "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"},
                 (["--policy", "always"], {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"})),
    # The shipped path with the page's level poll taken away (a benchmark switch): beside "shipped",
    # its silenced stage tells what the poll itself costs.
    # With the marks on, so the notes can tell how many polls the page sent; only commands are marked.
    "no-level-poll": ({"ORVANE_HOP_WITHOUT": "level-poll", "ORVANE_HOP_TRACE": "1"}, None),
}


# --- the two trees ---------------------------------------------------------------

def tree_ticks(root):
    return sum(cpu_ticks(pid) for pid in descendants(root))


class Sampler:
    """CPU of several process trees (and single processes) over the same seconds."""

    def __init__(self, roots, singles):
        self.roots, self.singles = roots, singles

    def sample(self, seconds):
        """Each tree's and process's share of one core; and the app tree's by process name."""
        app_pids = descendants(self.roots["app"])
        before = {n: tree_ticks(p) for n, p in self.roots.items()}
        before.update({n: cpu_ticks(p) for n, p in self.singles.items()})
        parts_before = {pid: cpu_ticks(pid) for pid in app_pids}
        started = time.monotonic()
        time.sleep(seconds)
        after = {n: tree_ticks(p) for n, p in self.roots.items()}
        after.update({n: cpu_ticks(p) for n, p in self.singles.items()})
        spent = time.monotonic() - started
        parts = {}
        for pid in app_pids:
            share = (cpu_ticks(pid) - parts_before[pid]) / TICKS / spent * 100
            parts[process_name(pid)] = parts.get(process_name(pid), 0.0) + max(share, 0.0)
        return {n: (after[n] - before[n]) / TICKS / spent * 100 for n in before}, parts


def thread_run_ns(pids):
    """Run time of every thread of `pids` so far, in ns (the scheduler's own count, finer than clock ticks)."""
    found = {}
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as stat:
                    run = int(stat.read().split()[0])
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                    name = comm.read().strip()
            except (OSError, ValueError, IndexError):
                continue
            found[(pid, int(tid))] = (process_name(pid), name, run)
    return found


def poll_cost_us(app_pid, silenced, seconds):
    """
    One level poll's CPU at most, in microseconds: what the silenced stage
    (the poll is all that runs there besides the open capture stream) costs
    the page's process, the UI process's main thread (the bridge) and its
    capture lane (where the command runs), shared out over the polls of the
    window. The capture stream's own threads are not in it.
    """
    before, after = silenced

    def share(pick):
        return sum(after[k][2] - before[k][2] for k in after if k in before and pick(k, after[k])) / 1000

    web = lambda key, entry: entry[0].startswith("WebKitWebProc")  # noqa: E731
    main = lambda key, entry: key[0] == app_pid and key[1] == app_pid  # noqa: E731
    lane = lambda key, entry: key[0] == app_pid and entry[1] == "capture"  # noqa: E731
    polls = seconds * 1000 / LEVEL_POLL_MS
    parts = {name: share(pick) / polls for name, pick in (("page", web), ("main thread", main), ("capture lane", lane))}
    return sum(parts.values()), parts


class BareCanvas:
    """bare_canvas.py on an X server of its own."""

    def __init__(self, args, env):
        self.work = tempfile.mkdtemp(prefix="orvane-bare-")
        self.lines = []
        read, write = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        display = b""
        while not display.endswith(b"\n"):
            chunk = os.read(read, 16)
            if not chunk:
                break
            display += chunk
        os.close(read)
        self.display = ":" + display.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display, NO_AT_BRIDGE="1", **env)
        self.out = open(os.path.join(self.work, "out"), "w+")
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "bare_canvas.py"), *args],
                                        env=self.env, stdout=self.out, stderr=subprocess.DEVNULL)

    def text(self):
        self.out.flush()
        self.out.seek(0)
        return self.out.read()

    def renderer(self):
        return next((line[len("renderer "):] for line in self.text().splitlines() if line.startswith("renderer ")),
                    "not given")

    def fps(self):
        rates = [int(line.split()[1]) for line in self.text().splitlines() if line.startswith("fps ")]
        return rates[-3:]

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.split()

    def set_mapped(self, mapped):
        for wid in self.xdotool("search", "--name", "^Bare canvas$"):
            self.xdotool("windowmap" if mapped else "windowunmap", wid)

    def visibility(self):
        return [line.split()[1] for line in self.text().splitlines() if line.startswith("visibility ")]

    def stop(self):
        for process in (self.process, self.xvfb):
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()


# --- driving the window ------------------------------------------------------------------

def window_id():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Hey Orvane$"],
                           capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[0] if ids else None


def any_window_id():
    found = subprocess.run(["xdotool", "search", "--name", "^Hey Orvane$"], capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[0] if ids else None


def find_speak_place(app):
    """Where the start control sits, and the first-run guide closed: once, through the accessibility tree."""
    app.start_app()
    try:
        speak = session.wait_for_control("push button", "Speak", timeout=90)
        if speak is None:
            return None
        close = session.wait_for_control("push button", "Close first-run guide", timeout=10)
        if close is not None:
            session.click(close)
        speak = session.wait_for_control("push button", "Speak", timeout=20)
        if speak is None:
            return None
        places = []

        def at_rest():
            places.append(session.centre_of(speak))
            return len(places) >= 5 and len(set(places[-5:])) == 1
        session.wait_for(at_rest, 30, step=0.2)
        return places[-1]
    finally:
        app.stop_app()


def progress(text):
    print("  [%6.1f s] %s" % (time.monotonic() - STARTED, text), flush=True)


STARTED = time.monotonic()


def click_at(place):
    session.xdotool("mousemove", "--sync", place[0], place[1], "click", "1")


def live_audio_since(app, since):
    return bool(app.fakes.of("stt_audio", since))


def set_speak(app, place, on):
    """Clicks Speak (or Silence) until the live session runs (or has stopped): the fakes see its audio."""
    for attempt in range(4):
        progress("%s (attempt %d)" % ("Speak" if on else "Silence", attempt + 1))
        since = now_ms()
        if live_audio_since(app, since - 1500) == on:
            return True
        click_at(place)
        if os.environ.get("WINDOW_COST_SHOTS"):
            time.sleep(1)
            screenshot(os.path.join(os.environ["WINDOW_COST_SHOTS"], "click-%d-%d.png" % (on, attempt)))
        if on and app.fakes.wait_event("stt_audio", since, timeout=45):
            return True
        if not on and session.wait_for(lambda: not live_audio_since(app, now_ms() - 1500), 45, step=0.25):
            return True
    return False


def screenshot(path):
    """The window's pixels (it sits at the screen's corner: there is no window manager)."""
    from figures import Screen
    screen = Screen()
    pixbuf = Gdk.pixbuf_get_from_window(screen.root, 0, 0, 980, 800)
    if pixbuf is not None:
        pixbuf.savev(path, "png", [], [])


def quiet_env(app, extra):
    return dict(app.app_env(), NO_AT_BRIDGE="1", WEBKIT_A11Y_BUS_ADDRESS="", **extra)


def rendering_line(app):
    return next((line for line in app.app_log_text().splitlines() if line.startswith("Hey Orvane web view:")),
                "no rendering line in the app's log")


def run_path(app, name, place, seconds, shot):
    app_env, bare = PATHS[name]
    app.app_log.seek(0)
    app.app_log.truncate()
    app.app = subprocess.Popen([app.app_binary], env=quiet_env(app, app_env), stdout=app.app_log,
                               stderr=subprocess.STDOUT)
    if bare is None:
        # The shipped choice, as the app's log tells it, on the bare canvas too.
        session.wait_for(lambda: "Hey Orvane web view:" in app.app_log_text(), 30, step=0.1)
        line = rendering_line(app)
        if "acceleration never" in line:
            bare = (["--policy", "never"], {})
        elif "acceleration always" in line:
            bare = (["--policy", "always"], {})
        else:
            bare = ([], {})
    canvas = BareCanvas(*bare)
    # The yardstick of the goals: the bare canvas at full rate on WebKit's own path, beside the same-path one.
    reference = BareCanvas([], {}) if bare != ([], {}) else None
    figures = {"app": {}, "app X": {}, "bare": {}, "bare X": {}, "ref": {}, "ref X": {}, "parts": {}, "poll": None}
    notes = []
    try:
        if not session.wait_for(window_id, 60, step=0.1):
            return None, ["the window did not map"]
        # The stage painted (more than the empty background), then its controls a moment to settle.
        from figures import Screen
        screen = Screen()
        if not session.wait_for(lambda: screen.distinct_colours() > 12, 90, step=0.25):
            notes.append("the stage was never painted")
        time.sleep(1.0)
        roots = {"app": app.app.pid, "bare": canvas.process.pid}
        singles = {"app X": xvfb_pid(), "bare X": canvas.xvfb.pid}
        if reference:
            roots["ref"], singles["ref X"] = reference.process.pid, reference.xvfb.pid
        sampler = Sampler(roots, singles)

        threads = {}

        def measure(state):
            progress("%s: measuring %s" % (name, state))
            app_pids = descendants(app.app.pid)
            before = thread_run_ns(app_pids)
            shares, parts = sampler.sample(seconds)
            threads[state] = (before, thread_run_ns(app_pids))
            for who, value in shares.items():
                figures[who][state] = value
            figures["parts"][state] = parts

        # Shown: the stage at rest before Speak is first pressed (no level poll, no stream).
        measure("shown")

        # Listening: Speak pressed, the live session taking the silent microphone.
        if not set_speak(app, place, True):
            return None, ["Speak never started a live session"]
        time.sleep(1.5)
        if shot:
            screenshot(shot)
        measure("listening")

        # Silenced: the same place holds the Silence control now. Its commit
        # brings the fake transcription's sentence, which the page may send as a turn;
        # its reply is let play out before the silence is measured.
        since = now_ms()
        if not set_speak(app, place, False):
            notes.append("Silence did not stop the live session")
        if app.fakes.wait_event("tts", since, timeout=4):
            session.wait_for(lambda: app.sink_inputs(), 10, step=0.1)
            session.wait_for(lambda: not app.sink_inputs(), 90, step=0.2)
        time.sleep(1.5)
        measure("silenced")
        figures["poll"] = poll_cost_us(app.app.pid, threads["silenced"], seconds)

        # Hidden: unmapped from outside, as a window manager does when it minimises.
        # The bare canvas too: its page says what WebKit makes of it.
        wid = window_id()
        session.xdotool("windowunmap", wid)
        canvas.set_mapped(False)
        time.sleep(1.0)
        measure("hidden")
        session.xdotool("windowmap", wid)
        canvas.set_mapped(True)
        notes.append("the bare canvas's page, unmapped and mapped again: document.visibilityState %s" % (
            " -> ".join(canvas.visibility()) or "never told"))
        session.wait_for(window_id, 10, step=0.1)
        time.sleep(1.0)

        # Speaking: Speak on again, a turn, the long reply playing.
        if not set_speak(app, place, True):
            notes.append("Speak did not come back after Silence")
        time.sleep(2.5)
        since = now_ms()
        app.microphone.say(session.pcm_of(session.SPOKEN_SENTENCE)).wait(30)
        tts = app.fakes.wait_event("tts", since, timeout=40)
        if tts and session.wait_for(lambda: [t for t in app.sink.sound_at if t > tts["at"]], 20):
            time.sleep(0.5)
            measure("speaking")
        else:
            notes.append("no reply played")
        session.wait_for(lambda: not app.sink_inputs(), 60, step=0.2)
        time.sleep(2.5)  # voice detection re-arms 1.2 s after a reply

        # Thinking: the next turn is held by the gateway.
        app.fakes.command("gateway silent")
        since = now_ms()
        held = None
        for _ in range(2):  # a sentence the re-arming loop missed is said again
            if not set_speak(app, place, True):
                notes.append("Speak was off before the thinking turn")
            app.microphone.say(session.pcm_of(session.SPOKEN_SENTENCE)).wait(30)
            held = app.fakes.wait_event("gateway_held", since, timeout=25)
            if held:
                break
        if held:
            time.sleep(0.3)
            measure("thinking")
        else:
            notes.append("no turn reached the gateway")
        app.fakes.command("gateway answers")
        notes.append("bare canvas %s fps (last seconds); its WebKit says: %s" % (
            "/".join(map(str, canvas.fps())) or "?", canvas.renderer()))
        if reference:
            notes.append("reference bare canvas (WebKit's own path) %s fps; its WebKit says: %s" % (
                "/".join(map(str, reference.fps())) or "?", reference.renderer()))
        notes.append(rendering_line(app))
        if app_env.get("ORVANE_HOP_TRACE"):
            notes.append("level polls the core took over the whole path: %d" % app.app_log_text().count(
                "command get_recent_audio_level taken"))
        return figures, notes
    finally:
        canvas.stop()
        if reference:
            reference.stop()
        app.stop_app()


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return 0


def xvfb_pid():
    """The app's X server: the Xvfb that the session's shell started beside this script's ancestors."""
    mine = set(descendants(os.getpid()))  # the bare canvas's own server
    ancestor = os.getpid()
    while ancestor > 1:
        ancestor = parent_of(ancestor)
        servers = [pid for pid in descendants(ancestor) if process_name(pid) == "Xvfb" and pid not in mine]
        if servers:
            return servers[0]
    return 0


def gl_renderer_line():
    """What EGL gives on the app's display (the renderer WebKit's GL draws with)."""
    probe = ("import ctypes;e=ctypes.CDLL('libEGL.so.1');e.eglGetProcAddress.restype=ctypes.c_void_p;"
             "p=lambda n,r,*a: ctypes.CFUNCTYPE(r,*a)(e.eglGetProcAddress(n));V=ctypes.c_void_p;I=ctypes.c_int;"
             "d=p(b'eglGetDisplay',V,V)(None);p(b'eglInitialize',I,V,V,V)(d,None,None);"
             "p(b'eglBindAPI',I,I)(0x30A0);c=(V*1)();n=I();"
             "a=(I*5)(0x3040,4,0x3033,0,0x3038);p(b'eglChooseConfig',I,V,V,V,I,V)(d,a,c,1,ctypes.byref(n));"
             "ca=(I*3)(0x3098,2,0x3038);x=p(b'eglCreateContext',V,V,V,V,V)(d,c[0],None,ca);"
             "p(b'eglMakeCurrent',I,V,V,V,V)(d,None,None,x);"
             "print(ctypes.cast(p(b'glGetString',V,I)(0x1F01),ctypes.c_char_p).value.decode())")
    found = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True, timeout=30)
    return found.stdout.strip() or "not given (%s)" % found.stderr.strip().splitlines()[-1:]


# --- printing --------------------------------------------------------------------------------

def cell(value):
    return "%.1f" % value if value is not None else "n/a"


def print_path(name, figures, notes, load):
    print("-- %s (%s)" % (name, load))
    for note in notes:
        print("   %s" % note)
    if figures is None:
        return
    if not figures["ref"]:
        figures["ref"], figures["ref X"] = figures["bare"], figures["bare X"]

    def ratio(a, b):
        return "%.2f" % (a / b) if a is not None and b else "n/a"

    def with_x(who, state):
        value, x = figures[who].get(state), figures[who + " X"].get(state)
        return value + x if value is not None and x is not None else None
    print("   %-10s %7s %7s %7s %7s %7s %7s %9s %9s %9s" % (
        "state", "app %", "+X %", "bare %", "+X %", "ref %", "+X %", "app/bare", "app/ref", "+X /ref"))
    for state in STATES:
        app, bare, ref = (figures[w].get(state) for w in ("app", "bare", "ref"))
        print("   %-10s %7s %7s %7s %7s %7s %7s %9s %9s %9s" % (
            state, cell(app), cell(with_x("app", state)), cell(bare), cell(with_x("bare", state)), cell(ref),
            cell(with_x("ref", state)), ratio(app, bare), ratio(app, ref),
            ratio(with_x("app", state), with_x("ref", state))))
    for state in STATES:
        parts = figures["parts"].get(state)
        if parts:
            print("   %-10s %s" % ("  " + state, ", ".join("%s %.1f" % (n, v) for n, v in
                                                        sorted(parts.items(), key=lambda item: -item[1]) if v >= 0.05)))
    listening = figures["app"].get("listening")
    verdicts = ["listening %s x the full-rate bare canvas on WebKit's path (goal <= 0.25)" % ratio(
        listening, figures["ref"].get("listening"))]
    if figures["app"].get("silenced") is not None:
        verdicts.append("silenced %.1f %% of a core (goal <= 1 %%)" % figures["app"]["silenced"])
    for state in ("thinking", "speaking"):
        verdicts.append("%s %s x listening (goal <= 2)" % (state, ratio(figures["app"].get(state), listening)))
    print("   goals: " + "; ".join(verdicts))
    if figures.get("poll"):
        total, parts = figures["poll"]
        print("   one level poll (the silenced stage's page, main thread and capture lane over its polls):"
              " at most %.0f us of CPU (%s); a bare bridge round trip: see"
              " bench/shell/bridge_roundtrip.sh below" % (total, ", ".join("%s %.0f" % item for item in parts.items())))


def print_poll_share(measured, seconds):
    """The level poll's own CPU: the silenced stage with it less the silenced stage without it, a poll."""
    shipped, without = measured.get("shipped"), measured.get("no-level-poll")
    if not shipped or not without or not shipped.get("poll") or not without.get("poll"):
        return
    polls = seconds * 1000 / LEVEL_POLL_MS
    whole = (shipped["app"]["silenced"] - without["app"]["silenced"]) / 100 * seconds * 1e6 / polls
    # Without the poll the same figure is the silenced stage's other work, shared over as many slots.
    parts = shipped["poll"][0] - without["poll"][0]
    print("-- the level poll alone (silenced, shipped less no-level-poll): %.0f us of CPU a poll in the app's whole"
          " tree, %.0f us in the page, main thread and capture lane (silenced: %.1f %% against %.1f %% of a core)" % (
              whole, parts, shipped["app"]["silenced"], without["app"]["silenced"]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("fakes")
    parser.add_argument("port", type=int)
    parser.add_argument("--seconds", type=float, default=5.0, help="each state's sampling window")
    parser.add_argument("--paths", default="shipped,always,on-demand,no-compositing")
    parser.add_argument("--screenshot", default="", help="PATH: the window, listening, on the first path")
    options = parser.parse_args()
    paths = [p for p in options.paths.split(",") if p]
    unknown = [p for p in paths if p not in PATHS]
    if unknown:
        print("unknown paths %s; known: %s" % (unknown, ", ".join(PATHS)), file=sys.stderr)
        return 2
    # A reply long enough to be still playing when its sampling window ends.
    session.FINAL_REPLY = SENTENCE * max(2, int((options.seconds + 6) / 5) + 1)
    try:
        app = session.WholeApp(options.app, options.fakes, options.port)
    except session.SkipTest as skip:
        print("window cost skipped: %s" % skip)
        return 0
    try:
        print("GL renderer on the app's display (EGL): %s; LIBGL_ALWAYS_SOFTWARE=%s" % (
            gl_renderer_line(), os.environ.get("LIBGL_ALWAYS_SOFTWARE", "")))
        print("each state sampled %.1f s; %% of one core; app: the app's process tree; bare: the bare canvas on the"
              " same path; ref: the bare canvas on WebKit's own path; +X: with its X server" % options.seconds)
        place = find_speak_place(app)
        if place is None:
            print("the Speak control was never found: %s" % session.display_state())
            return 0
        measured = {}
        for index, name in enumerate(paths):
            started = time.monotonic()
            figures, notes = run_path(app, name, place, options.seconds,
                                      options.screenshot if index == 0 and options.screenshot else "")
            notes.append("path took %.0f s" % (time.monotonic() - started))
            print_path(name, figures, notes, load_average())
            measured[name] = figures
            sys.stdout.flush()
        print_poll_share(measured, options.seconds)
    finally:
        app.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
