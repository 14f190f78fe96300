#!/usr/bin/env python3
"""The real window behind a locked login keyring, kept busy after the unlock.

Run inside tests/whole_app/whole_app_session.sh (a private X server and
session bus). A configured user (the agent's webhook set up in ~/.hermes,
the providers' keys and the agent's secrets in the keyring, fake providers
and a fake agent gateway on loopback) starts the window while the login
keyring is locked: by the desktop (Lock) in odd rounds, by a keyring
restarted without the password in even ones. A window manager moves the
focus between the window and the keyring's prompt, and a reader of its own
walks the desktop's accessibility tree all along. While the prompt waits the
user presses Speak; then types the password at the prompt. After the unlock
the window must live through the loads and the save the unlock lets through
and two whole spoken turns (the live transcription, the agent's signed
replies, the reply played), then close cleanly. The window runs with
main_thread_guard preloaded, which ends it at once when the program calls
the web view or its script engine from any thread but the main one. A
window that dies, or a guard's, allocator's or sanitizer's report in its
log, fails the round.

Usage: unlock_busy_window_test.py APP FAKES HARNESS PROVIDER_PORT GUARD
ORVANE_UNLOCK_ROUNDS sets the rounds (2 by default); ORVANE_UNLOCK_NO_SOUND=1
runs without a sound server (the chat's start then ends at the microphone).
ORVANE_TEST_SCREEN sets the screen (whole_app_session.sh passes it on).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "whole_app"))
import session  # noqa: E402
from session import Failure, SkipTest, now_ms  # noqa: E402

PASSWORD = "orvane-busy-password"
PROMPT_TITLE = "Unlock Login Keyring"
SECRET_FIELDS = ("deepgramApiKey", "openaiApiKey", "cartesiaApiKey", "elevenlabsApiKey", "hermesSecret",
                 "replySecret")
# What the guard, WebKit's allocator, the sanitizers and the C library print
# as they end a process whose heap is corrupted.
CRASH_MARKS = ("orvane-thread-guard:", "pas panic", "ERROR: AddressSanitizer", "runtime error:", "double free",
               "free(): invalid", "malloc(): ")


def check(condition, message):
    if not condition:
        raise Failure(message)


def service_owned():
    answer = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                             "org.freedesktop.secrets"], capture_output=True, text=True)
    return "true" in answer.stdout


class Keyring:
    def __init__(self, log):
        self.log = log
        self.process = None

    def start(self, unlocked):
        args = ["gnome-keyring-daemon", "--foreground", "--components=secrets"]
        if unlocked:
            args.insert(2, "--unlock")
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=self.log, stderr=subprocess.STDOUT)
        if unlocked:
            self.process.stdin.write(PASSWORD.encode())
        self.process.stdin.close()
        check(session.wait_for(service_owned, 60), "the keyring did not take the name")

    def kill(self):
        self.process.kill()
        self.process.wait()
        check(session.wait_for(lambda: not service_owned(), 60), "the killed keyring still owns the name")

    def lock(self):
        locked = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                 '["/org/freedesktop/secrets/collection/login"]'], capture_output=True, text=True)
        check(locked.returncode == 0, "could not lock the login keyring: " + locked.stderr)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()


WALKER = r"""
import sys
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib

def walk(node, depth):
    if depth > 60:
        return
    try:
        node.get_name()
        node.get_role_name()
        node.get_state_set()
        count = node.get_child_count()
    except Exception:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            walk(child, depth + 1)

# A screen reader listens to the desktop's events as well: with a listener
# registered, every application's toolkit sends them (focus moving between
# the window and the prompt, the page's changes).
heard = []
def on_event(event):
    heard.append(event.type)
    try:
        event.source.get_name()
        event.source.get_role_name()
    except Exception:
        pass
listener = Atspi.EventListener.new(on_event)
for kind in ("focus:", "window:activate", "window:deactivate", "object:state-changed", "object:children-changed",
             "object:property-change", "object:text-changed", "object:text-caret-moved"):
    listener.register(kind)

walks = 0
context = GLib.MainContext.default()
while True:
    try:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            walk(desktop.get_child_at_index(i), 1)
            while context.iteration(False):
                pass
    except Exception:
        pass
    walks += 1
    print(walks, len(heard), flush=True)
"""


class TreeReader:
    """A screen reader of its own: the whole tree, walked again and again."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", WALKER], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        self.walks = 0
        self.events = 0
        threading.Thread(target=self._count, daemon=True).start()

    def _count(self):
        for line in self.process.stdout:
            self.walks += 1
            self.events = int(line.split()[1])

    def stop(self):
        self.process.kill()
        self.process.wait()


def prompt_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", PROMPT_TITLE], capture_output=True,
                           text=True)
    return [line for line in found.stdout.split() if line]


def press(obj):
    """Presses a control as assistive technology does, wherever the prompt stands on the screen."""
    try:
        if session.Atspi.Action.get_n_actions(obj) > 0:
            session.Atspi.Action.do_action(obj, 0)
            return
    except Exception:
        pass
    session.click(obj)


class Rig:
    def __init__(self, app_binary, fakes_binary, harness, port, guard, with_sound):
        self.app_binary = app_binary
        self.guard = guard
        self.work = tempfile.mkdtemp(prefix="orvane-unlock-busy-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.keyring_log = open(os.path.join(self.work, "keyring.log"), "w+")
        self.keyring = Keyring(self.keyring_log)
        self.pulse = None
        self.microphone = None
        self.sink = None
        self.fakes = None
        self.window_manager = None
        self.app = None
        self.app_log = None
        self.with_sound = with_sound
        try:
            self._start(fakes_binary, harness, port)
        except BaseException:
            self.close()
            raise

    def _start(self, fakes_binary, harness, port):
        if shutil.which("openbox"):
            self.window_manager = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL)
        self.keyring.start(unlocked=True)
        if self.with_sound:
            pulse_dir = os.path.join(self.work, "pulse")
            os.makedirs(pulse_dir)
            self.pulse = session.PulseServer(pulse_dir)
            if not session.wait_for(self.pulse.ready, 60):
                raise SkipTest("PulseAudio could not start here:\n" + self.pulse.log_text())
            check(self.pulse.pactl("set-default-source", "virtmic").returncode == 0, "no pipe source")
            self.microphone = session.Microphone(self.pulse.fifo)
            self.sink = session.SinkWatch(self.pulse.env)
        reply_audio = os.path.join(self.work, "reply.wav")
        subprocess.run(["espeak-ng", "-w", reply_audio, session.FINAL_REPLY], check=True)
        self.fakes = session.Fakes(fakes_binary, port, reply_audio, os.environ)
        self._configure_agent()
        self._store_settings(harness)

    def env(self):
        env = dict(os.environ, HOME=self.home)
        if self.pulse:
            env["PULSE_SERVER"] = self.pulse.env["PULSE_SERVER"]
        else:
            env["PULSE_SERVER"] = "unix:" + os.path.join(self.work, "no-sound-server")
        return env

    def _configure_agent(self):
        hermes = os.path.join(self.home, ".hermes")
        os.makedirs(hermes)
        with open(os.path.join(hermes, "config.yaml"), "w") as out:
            out.write("platforms:\n  webhook:\n    enabled: true\n")
        with open(os.path.join(hermes, "webhook_subscriptions.json"), "w") as out:
            json.dump({"orvane": {"secret": session.SUBSCRIPTION_SECRET,
                                  "deliver_extra": {"secret": session.REPLY_SECRET}}}, out)

    def _store_settings(self, harness):
        """The record through the core's own save: its secrets go to the keyring."""
        record = session.settings_record(self.fakes.gateway_url)
        lines = json.dumps({"id": "save", "command": "save_provider_settings", "args": {"settings": record}}) + "\n"
        lines += json.dumps({"id": "token", "command": "set_desktop_session_token", "args": {"token": "desk"}}) + "\n"
        out = subprocess.run([harness], input=lines, capture_output=True, text=True, env=self.env(), timeout=120)
        check('{"id":"save","ok":null}' in out.stdout, "the first save: %s %s" % (out.stdout, out.stderr))
        with open(os.path.join(self.home, ".config", "orvane", "dev-secrets.json")) as saved:
            stored = json.load(saved)
        check(all(not stored.get(field) for field in SECRET_FIELDS), "the save left secrets in the file")

    def start_app(self, round_number):
        self.app_log = open(os.path.join(self.work, "app.%d.log" % round_number), "w+")
        env = dict(self.env(), ORVANE_HOP_TRACE="1", ORVANE_TEST_CALL_BOUND_MS="8000")
        env["LD_PRELOAD"] = self.guard
        # A sanitized window: the engine's shared pointers released through
        # the program's copy of the standard library are not ours to check.
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:suppressions=" +
                       os.path.join(HERE, "window_ubsan.supp"))
        self.app = subprocess.Popen([self.app_binary], env=env, stdout=self.app_log, stderr=subprocess.STDOUT)

    def log_text(self):
        if not self.app_log:
            return ""
        self.app_log.flush()
        self.app_log.seek(0)
        return self.app_log.read()

    def quiet_log(self):
        return "\n".join(line for line in self.log_text().splitlines() if "page-hop" not in line
                         and "hop " not in line)[-6000:]

    def alive(self):
        return self.app is not None and self.app.poll() is None

    def require_alive(self, what):
        check(self.alive(), "%s: the window ended (status %s):\n%s" % (what, self.app.returncode if self.app else None,
                                                                     self.quiet_log()))
        marks = [m for m in CRASH_MARKS if m in self.log_text()]
        check(not marks, "%s: the window's log reports %s:\n%s" % (what, marks, self.quiet_log()))

    def sink_inputs(self):
        listing = self.pulse.pactl("list", "short", "sink-inputs")
        return [line for line in listing.stdout.splitlines() if line.strip()]

    def answers_of(self, command):
        return self.log_text().count("hop command %s handed over" % command)

    def wait_alive(self, predicate, timeout, what):
        def step():
            self.require_alive(what)
            return predicate()
        return session.wait_for(step, timeout, step=0.05)

    def stop_app(self):
        self.require_alive("before the close")
        self.app.send_signal(signal.SIGTERM)
        try:
            self.app.wait(20)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()
            raise Failure("the window did not end on SIGTERM:\n" + self.quiet_log())
        code = self.app.returncode
        marks = [m for m in CRASH_MARKS if m in self.log_text()]
        check(not marks, "the close: the window's log reports %s:\n%s" % (marks, self.quiet_log()))
        check(code in (0, -15), "the window ended with status %s on its close:\n%s" % (code, self.quiet_log()))
        self.app = None

    def close(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        for part in (self.fakes, self.sink, self.microphone):
            if part is not None:
                try:
                    part.stop()
                except Exception:
                    pass
        if self.pulse:
            self.pulse.stop()
        self.keyring.stop()
        if self.window_manager:
            self.window_manager.kill()
            self.window_manager.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def press_speak_once_chat_is_ready(rig, since, what):
    """Speak, unless the press made under the prompt already started the chat."""
    def ready():
        if rig.fakes.of("stt_audio", since) or rig.answers_of("start_listening") > 0:
            return "started"
        return session.find_accessible(lambda obj: session.control("push button", "Speak")(obj)
                                       and session.showing(obj) and session.enabled(obj))
    found = rig.wait_alive(ready, 90, what + ", Speak after the unlock")
    check(found, "%s: Speak is not usable after the unlock:\n%s" % (what, rig.quiet_log()))
    if found != "started":
        press(found)


def spoken_turn(rig, since, what):
    """One whole turn: the live session, the agent's signed replies, the reply played, listening again."""
    streaming = rig.wait_alive(lambda: rig.fakes.of("stt_audio", since)[4:], 60, what + ", the live session")
    check(streaming, "%s: no live transcription session:\n%s" % (what, rig.quiet_log()))
    rig.microphone.say(session.pcm_of(session.SPOKEN_SENTENCE)).wait(30)
    turn = rig.wait_alive(lambda: rig.fakes.of("turn", since), 60, what + ", the turn")
    check(turn, "%s: no turn reached the gateway:\n%s" % (what, rig.quiet_log()))
    replied = rig.wait_alive(lambda: rig.fakes.of("reply_answered", turn[0]["at"])[1:], 60, what + ", the replies")
    check(replied, "%s: the agent's replies were not taken" % what)
    tts = rig.wait_alive(lambda: rig.fakes.of("tts", turn[0]["at"]), 60, what + ", the synthesis")
    check(tts, "%s: the reply was not synthesised" % what)
    sound = rig.wait_alive(lambda: [t for t in rig.sink.sound_at if t > tts[0]["at"]], 60, what + ", the playback")
    check(sound, "%s: the reply made no sound" % what)
    rig.wait_alive(lambda: not rig.sink_inputs(), 60, what + ", the reply's end")
    played = now_ms()
    again = rig.wait_alive(lambda: rig.fakes.of("stt_audio", played), 60, what + ", listening again")
    check(again, "%s: the loop did not listen again after the reply" % what)
    return played


def one_round(rig, number):
    if number % 2:
        rig.keyring.lock()
    else:
        rig.keyring.kill()
        rig.keyring.start(unlocked=False)
    started = now_ms()
    rig.start_app(number)
    what = "round %d" % number
    prompt = rig.wait_alive(prompt_windows, 120, what + ", waiting for the prompt")
    check(prompt, "%s: no unlock prompt appeared:\n%s" % (what, rig.quiet_log()))
    with open("/proc/%d/maps" % rig.app.pid) as maps:
        check(os.path.basename(rig.guard) in maps.read(), "%s: the window runs without its thread guard" % what)
    # Speak while the prompt waits, as the user reaching for it does.
    speak = session.wait_for_control("push button", "Speak", timeout=60, need_enabled=False)
    check(speak is not None, "%s: no Speak control under the prompt:\n%s" % (what, rig.quiet_log()))
    press(speak)
    rig.require_alive(what + ", Speak under the prompt")
    window = prompt[0]
    subprocess.run(["xdotool", "windowactivate", "--sync", window], capture_output=True)
    subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True)
    subprocess.run(["xdotool", "type", "--delay", "10", PASSWORD], check=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    check(rig.wait_alive(lambda: window not in prompt_windows(), 120, what + ", the prompt closing"),
          "%s: the prompt stayed open" % what)
    check(rig.wait_alive(lambda: rig.answers_of("load_provider_settings") >= 1, 120, what + ", the first load"),
          "%s: the load behind the unlock never answered" % what)
    check(rig.wait_alive(lambda: rig.answers_of("load_provider_settings") >= 2, 120, what + ", the second load"),
          "%s: the page made no second load" % what)
    close = session.wait_for_control("push button", "Close first-run guide", timeout=5)
    if close is not None:
        press(close)
    press_speak_once_chat_is_ready(rig, started, what)
    if rig.with_sound:
        played = spoken_turn(rig, started, what + ", first turn")
        spoken_turn(rig, played, what + ", second turn")
    else:
        # Without a sound server the chat's start goes as far as the microphone.
        check(rig.wait_alive(lambda: rig.answers_of("start_listening") >= 1, 90, what + ", the chat's start"),
              "%s: the chat never asked for the microphone" % what)
        check(rig.wait_alive(lambda: rig.answers_of("save_provider_settings") >= 1, 90, what + ", the chat's save"),
              "%s: the chat's settings were never saved" % what)
    summary = answered_commands(rig.log_text())
    rig.stop_app()
    return summary


def answered_commands(log):
    """How many answers of each command crossed to the page, for the round's line."""
    counts = {}
    marker = "hop command "
    for line in log.splitlines():
        at = line.find(marker)
        end = line.find(" handed over", at)
        if at < 0 or end < 0:
            continue
        name = line[at + len(marker):end]
        counts[name] = counts.get(name, 0) + 1
    return " ".join("%s=%d" % item for item in sorted(counts.items()))


def main():
    app_binary, fakes_binary, harness, port, guard = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    rounds = int(os.environ.get("ORVANE_UNLOCK_ROUNDS", "2"))
    with_sound = os.environ.get("ORVANE_UNLOCK_NO_SOUND") != "1"
    for tool in ("gnome-keyring-daemon", "/usr/libexec/gcr-prompter", "xdotool", "gdbus", "espeak-ng"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed (scripts/setup.sh installs it)" % tool, file=sys.stderr)
            return session.SKIP
    os.environ["LC_ALL"] = "C.UTF-8"
    os.environ["LANGUAGE"] = "C"
    os.environ.pop("XDG_DATA_HOME", None)
    try:
        rig = Rig(app_binary, fakes_binary, harness, port, guard, with_sound)
    except SkipTest as skip:
        print("SKIP: %s" % skip, file=sys.stderr)
        return session.SKIP
    except (Failure, OSError, subprocess.SubprocessError) as failure:
        print("FAIL: the set-up did not start: %s" % failure, file=sys.stderr)
        return 1
    reader = TreeReader()
    try:
        for number in range(1, rounds + 1):
            summary = one_round(rig, number)
            print("ok round %d: unlocked at the prompt, the window lived through what it let through"
                  " (answers: %s)" % (number, summary), flush=True)
        print("ok the window lives on through %d busy unlocks (%d walks of the tree, %d events heard)"
              % (rounds, reader.walks, reader.events))
        return 0
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        return 1
    finally:
        reader.stop()
        rig.close()


if __name__ == "__main__":
    sys.exit(main())
