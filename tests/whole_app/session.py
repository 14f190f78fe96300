"""The whole application in a private desktop, for the whole-app test and the
figures script.

Run inside `whole_app_session.sh`, which gives it a private X server and a
private D-Bus session. Here it adds: an unlocked gnome-keyring on that bus, a
private PulseAudio whose default source is a pipe (the virtual microphone)
and whose sink is a null sink watched through its monitor, the fake providers
and the fake agent gateway (orvane-whole-app-fakes), a temporary HOME with the
settings file, and the app itself. The page is found through the desktop's
accessibility tree (AT-SPI) and driven with xdotool as a user drives it.

Every time here is time.monotonic() in milliseconds, the clock the fakes
stamp their events with.
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "audio"))
from virtual_microphone_test import RATE, PulseServer, as_stereo, wait_for  # noqa: E402

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

SKIP = 77
SUBSCRIPTION_SECRET = "whole-app-subscription-secret"
REPLY_SECRET = "whole-app-reply-secret"
ELEVENLABS_KEY = "el-whole-app-key"
VOICE_ID = "whole-app-voice"
SPEECH_END_DELAY_MS = 1000
SPOKEN_SENTENCE = "Hello Orvane. What is the weather like on the moon today?"
TRANSCRIPT = "What is the weather like on the moon today?"
FINAL_REPLY = "The moon has no weather at all, only sunshine and shadow."


class Failure(Exception):
    pass


def now_ms():
    return time.monotonic() * 1000.0


def require_tools(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Failure(tool + " is not installed (scripts/setup.sh installs it)")


def pcm_of(sentence):
    speech = subprocess.run(["espeak-ng", "--stdout", sentence], check=True, capture_output=True).stdout
    raw = subprocess.run(["sox", "-", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-"],
                         input=speech, check=True, capture_output=True).stdout
    return raw[: len(raw) // 2 * 2]


class Microphone:
    """Feeds the pipe source at the real pace: silence, and speech when asked."""

    FRAME = RATE // 50 * 4  # 20 ms of 16-bit stereo

    def __init__(self, fifo):
        self.fifo = fifo
        self.pending = queue.Queue()
        self.speech_ended_at = None
        self.stopping = False
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def say(self, pcm):
        """Queues mono speech; returns an event set once its last sample is in the pipe."""
        finished = threading.Event()
        self.pending.put((as_stereo(pcm), finished))
        return finished

    def _run(self):
        silence = b"\0" * self.FRAME
        speech, finished, offset = b"", None, 0
        start = time.monotonic()
        n = 0
        try:
            with open(self.fifo, "wb", buffering=0) as pipe:
                while not self.stopping:
                    if offset >= len(speech) and finished is None and not self.pending.empty():
                        speech, finished = self.pending.get()
                        offset = 0
                    if offset < len(speech):
                        chunk = speech[offset:offset + self.FRAME]
                        offset += len(chunk)
                        pipe.write(chunk.ljust(self.FRAME, b"\0"))
                        if offset >= len(speech):
                            self.speech_ended_at = now_ms()
                            finished.set()
                            finished = None
                    else:
                        pipe.write(silence)
                    n += 1
                    delay = start + n * 0.02 - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
        except OSError:
            pass
        finally:
            self.done.set()

    def stop(self):
        self.stopping = True
        self.done.wait(2)


class SinkWatch:
    """Reads the null sink's monitor and notes when sound is on the sink."""

    def __init__(self, env):
        self.sound_at = []  # starts of sound after a quiet stretch
        self.process = subprocess.Popen(
            ["parec", "--device=auto_null.monitor", "--format=s16le", "--rate=16000", "--channels=1",
             "--latency-msec=10", "--raw"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        quiet_for = 10_000
        block = 320  # 10 ms
        while True:
            data = self.process.stdout.read(block * 2)
            if not data:
                return
            loud = any(abs(int.from_bytes(data[i:i + 2], "little", signed=True)) > 300 for i in range(0, len(data) - 1, 2))
            if loud and quiet_for >= 300:
                self.sound_at.append(now_ms())
            quiet_for = 0 if loud else quiet_for + 10

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


class Fakes:
    def __init__(self, binary, port, reply_audio, env):
        self.events = []
        self.lock = threading.Condition()
        self.process = subprocess.Popen(
            [binary, "--provider-port", str(port), "--reply-audio", reply_audio, "--transcript", TRANSCRIPT,
             "--reply", FINAL_REPLY, "--subscription-secret", SUBSCRIPTION_SECRET, "--reply-secret", REPLY_SECRET],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        self.stderr = []
        threading.Thread(target=lambda: self.stderr.extend(self.process.stderr), daemon=True).start()
        ready = self.wait_event("ready", timeout=60)
        if ready is None:
            raise Failure("the fakes did not start: %s" % "".join(self.stderr))
        self.gateway_url = "http://127.0.0.1:%d" % ready["gatewayPort"]

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            with self.lock:
                self.events.append(event)
                self.lock.notify_all()

    def of(self, kind, since=0.0):
        with self.lock:
            return [e for e in self.events if e["event"] == kind and e["at"] >= since]

    def wait_event(self, kind, since=0.0, count=1, timeout=30):
        with self.lock:
            self.lock.wait_for(lambda: len([e for e in self.events if e["event"] == kind and e["at"] >= since]) >= count,
                               timeout)
        found = self.of(kind, since)
        return found[count - 1] if len(found) >= count else None

    def command(self, line):
        """Changes how a peer behaves ("gateway silent", "tts answers", ...), once the fakes have taken it."""
        since = now_ms()
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        if self.wait_event("mode", since, timeout=30) is None:
            raise Failure("the fakes did not take %r" % line)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()


def settings_record(gateway_url):
    return {
        "deepgramApiKey": "", "openaiApiKey": "", "cartesiaApiKey": "", "cartesiaVoiceId": "",
        "elevenlabsApiKey": ELEVENLABS_KEY, "elevenlabsVoiceId": VOICE_ID,
        "hermesBaseUrl": gateway_url, "hermesSecret": SUBSCRIPTION_SECRET, "replySecret": REPLY_SECRET,
        "realtimeSttProvider": "elevenlabs", "ttsProvider": "elevenlabs",
        "elevenlabsSttInputMode": "realtime", "openaiSttInputMode": "realtime", "deepgramSttInputMode": "captured",
        "conversationLocale": "en-US", "themeMode": "dark",
        "vadStartLevel": 0.5, "vadStopLevel": 0.25, "microphoneInputVolume": 70, "ttsOutputVolume": 100,
        "speechEndDelayMs": SPEECH_END_DELAY_MS, "maxSpeechLengthMs": 60000, "speechEndRelativeLevel": 0.45,
        "openaiRealtimeDelay": "high", "openaiRealtimeChunkMs": 2000, "interruptStartLevel": 1.5,
        "showSpeechTimeoutGauge": True, "showSpeechEndCountdown": True, "pauseOtherMediaOnSpeech": False,
        "sendNonSpeechSoundsToAgent": False, "echoGuardEnabled": False, "ttsPlaybackRate": 1,
    }


# --- the page, through the accessibility tree --------------------------------

def find_accessible(predicate, root=None, depth=0):
    if depth > 60:
        return None
    if root is None:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            found = find_accessible(predicate, desktop.get_child_at_index(i), 1)
            if found is not None:
                return found
        return None
    try:
        if predicate(root):
            return root
        count = root.get_child_count()
    except Exception:  # an object that went away while walking
        return None
    for i in range(count):
        try:
            child = root.get_child_at_index(i)
        except Exception:
            continue
        if child is not None:
            found = find_accessible(predicate, child, depth + 1)
            if found is not None:
                return found
    return None


def control(role, name):
    def matches(obj):
        return obj.get_role_name() == role and obj.get_name() == name
    return matches


def showing(obj):
    try:
        return obj.get_state_set().contains(Atspi.StateType.SHOWING)
    except Exception:
        return False


def enabled(obj):
    try:
        return obj.get_state_set().contains(Atspi.StateType.ENABLED)
    except Exception:
        return False


def wait_for_control(role, name, timeout=30, need_enabled=True):
    def ready():
        obj = find_accessible(control(role, name))
        if obj is None or not showing(obj) or (need_enabled and not enabled(obj)):
            return None
        return obj
    return wait_for(ready, timeout, step=0.1)


def text_of(obj):
    """What an element says: its accessible name, or the text it holds."""
    try:
        name = obj.get_name() or ""
    except Exception:
        return ""
    try:
        text = Atspi.Text.get_text(obj, 0, Atspi.Text.get_character_count(obj)) or ""
    except Exception:
        text = ""
    return name + "\n" + text


def wait_for_text(fragment, timeout=30):
    """The first showing element whose name or text holds `fragment`."""
    return wait_for(lambda: find_accessible(lambda obj: fragment in text_of(obj) and showing(obj)), timeout, step=0.05)


def centre_of(obj):
    box = obj.get_extents(Atspi.CoordType.SCREEN)
    return box.x + box.width // 2, box.y + box.height // 2


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def click(obj):
    # The page may still be laying out (fonts, cards appearing): click where
    # the control has come to rest.
    places = [centre_of(obj)]

    def at_rest():
        places.append(centre_of(obj))
        return len(places) >= 3 and places[-1] == places[-2] == places[-3]
    wait_for(at_rest, 30, step=0.1)
    x, y = places[-1]
    xdotool("mousemove", "--sync", x, y, "click", "1")


def display_state():
    """Whether the test's X server still answers, for a failure's message."""
    display = os.environ.get("DISPLAY", "")
    answered = subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True)
    return "the X server on %r %s" % (display, "answers" if answered.returncode == 0 else
                                      "does not answer: " + answered.stderr.strip())


def press_key(key):
    xdotool("key", key)


def type_text(text):
    xdotool("type", "--delay", "20", text)


# --- the private desktop --------------------------------------------------------

class WholeApp:
    """Keyring, sound server, fakes and HOME; the app is started separately."""

    def __init__(self, app_binary, fakes_binary, provider_port):
        require_tools("xdotool", "xdpyinfo", "pulseaudio", "pactl", "parec", "espeak-ng", "sox", "gnome-keyring-daemon")
        self.app_binary = app_binary
        self.work = tempfile.mkdtemp(prefix="orvane-whole-app-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.pulse = None
        self.fakes = None
        self.microphone = None
        self.sink = None
        self.app = None
        self.app_log = open(os.path.join(self.work, "app.log"), "w+")
        try:
            self._start_keyring()
            self._start_pulse()
            reply_audio = os.path.join(self.work, "reply.wav")
            subprocess.run(["espeak-ng", "-w", reply_audio, FINAL_REPLY], check=True)
            self.fakes = Fakes(fakes_binary, provider_port, reply_audio, os.environ)
            self.write_settings()
        except BaseException:
            self.close()
            raise

    def _start_keyring(self):
        unlocked = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                                  input="orvane-whole-app", capture_output=True, text=True)
        if unlocked.returncode != 0:
            raise Failure("gnome-keyring did not start: " + unlocked.stderr)
        for line in unlocked.stdout.splitlines():
            name, _, value = line.partition("=")
            if name == "GNOME_KEYRING_CONTROL":
                os.environ[name] = value

    def _start_pulse(self, pulse_dir=None, not_started=None):
        """The sound server with the pipe as its default source; `not_started` is raised when it cannot start."""
        if pulse_dir is None:
            pulse_dir = os.path.join(self.work, "pulse")
            os.makedirs(pulse_dir)
        self.pulse = PulseServer(pulse_dir)
        if not wait_for(self.pulse.ready, 60):
            raise (not_started or SkipTest)("PulseAudio could not start here:\n" + self.pulse.log_text())
        if self.pulse.pactl("set-default-source", "virtmic").returncode != 0:
            raise Failure("could not make the pipe source the default source")
        self.microphone = Microphone(self.pulse.fifo)
        self.sink = SinkWatch(self.pulse.env)

    def kill_pulse(self):
        """The sound server crashes: the microphone and the sink go with it."""
        for part in (self.microphone, self.sink):
            part.stop()
        self.pulse.process.kill()
        self.pulse.process.wait()

    def restart_pulse(self):
        """The sound server comes back on the same socket, as a desktop's does."""
        pulse_dir = self.pulse.dir
        for stale in (self.pulse.socket, self.pulse.fifo):
            if os.path.exists(stale):
                os.unlink(stale)
        self._start_pulse(pulse_dir, not_started=Failure)

    def settings_path(self):
        return os.path.join(self.home, ".config", "orvane", "dev-secrets.json")

    def write_settings(self):
        path = self.settings_path()
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            json.dump(settings_record(self.fakes.gateway_url), out, indent=2)
        os.chmod(path, 0o600)

    def app_env(self):
        env = dict(os.environ, HOME=self.home, PULSE_SERVER=self.pulse.env["PULSE_SERVER"])
        with open(os.path.join(self.home, ".asoundrc"), "w") as conf:
            conf.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        return env

    def start_app(self, extra_env=None):
        self.app_log.seek(0)
        self.app_log.truncate()
        started = now_ms()
        self.app = subprocess.Popen([self.app_binary], env=dict(self.app_env(), **(extra_env or {})),
                                    stdout=self.app_log, stderr=subprocess.STDOUT)
        return started

    def stop_app(self):
        if self.app is None:
            return None
        if self.app.poll() is None:
            self.app.send_signal(signal.SIGTERM)
            try:
                self.app.wait(10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()
        code, self.app = self.app.returncode, None
        return code

    def app_log_text(self):
        self.app_log.flush()
        self.app_log.seek(0)
        return self.app_log.read()

    def sink_inputs(self):
        listing = self.pulse.pactl("list", "short", "sink-inputs")
        return [line for line in listing.stdout.splitlines() if line.strip()]

    def close(self):
        self.stop_app()
        for part in (self.fakes, self.sink, self.microphone):
            if part is not None:
                try:
                    part.stop()
                except Exception:
                    pass
        if self.pulse is not None:
            self.pulse.stop()
        shutil.rmtree(self.work, ignore_errors=True)


class SkipTest(Exception):
    pass
