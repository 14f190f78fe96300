#!/usr/bin/env python3
"""The reply's way from its bytes in the page to sound on the sink, without
the bridge: the page's own playback code (media_start.ts, bundled from
web/pages/conversation/loop) in a WebKitGTK view like the application's, a private sound
server with a null sink watched through its monitor, the whole-app test's
reply audio. Prints the median of several replies, with the spread, for:

  decode   bytes to the echo guard's decoded copy (the element meanwhile
           loading its audio)
  start    play() to playing (the media pipeline's start)
  sink     playing to the first sound on the sink

Usage: media_start.py BUNDLE [replies]; run by figures.sh in a private desktop.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "audio"))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "whole_app"))
from virtual_microphone_test import PulseServer, wait_for  # noqa: E402
import session  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402


def epoch_ms():
    return time.time() * 1000


class Sink:
    """First sound on the null sink after a quiet stretch, in epoch milliseconds."""

    def __init__(self, env):
        self.sound_at = []
        self.process = subprocess.Popen(
            ["parec", "--device=auto_null.monitor", "--format=s16le", "--rate=16000", "--channels=1",
             "--latency-msec=10", "--raw"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        quiet = 10_000
        while True:
            data = self.process.stdout.read(320)
            if not data:
                return
            loud = any(abs(int.from_bytes(data[i:i + 2], "little", signed=True)) > 300 for i in range(0, len(data) - 1, 2))
            if loud and quiet >= 300:
                self.sound_at.append(epoch_ms())
            quiet = 0 if loud else quiet + 10


class Streams:
    """Playback streams appearing on the sound server (a pipeline prerolled), in epoch milliseconds."""

    def __init__(self, env):
        self.new_at = []
        self.process = subprocess.Popen(["pactl", "subscribe"], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        for line in self.process.stdout:
            if "'new' on sink-input" in line:
                self.new_at.append(epoch_ms())


def main():
    bundle, replies = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 6
    work = tempfile.mkdtemp(prefix="orvane-media-start-")
    os.makedirs(os.path.join(work, "pulse"))
    pulse = PulseServer(os.path.join(work, "pulse"))
    if not wait_for(pulse.ready, 10):
        print("media start skipped: PulseAudio could not start")
        return 0
    os.environ["PULSE_SERVER"] = pulse.env["PULSE_SERVER"]
    sink = Sink(pulse.env)
    streams = Streams(pulse.env)
    wav = os.path.join(work, "reply.wav")
    subprocess.run(["espeak-ng", "-w", wav, session.FINAL_REPLY], check=True)
    audio = base64.b64encode(open(wav, "rb").read()).decode()

    # Set up as the application sets up its web view.
    view = WebKit2.WebView(website_policies=WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW))
    view.get_settings().set_media_playback_requires_user_gesture(False)
    window = Gtk.Window()
    window.set_default_size(980, 800)
    window.add(view)
    window.show_all()
    with open(bundle) as script:
        view.load_html("<!doctype html><html><body><script>%s</script></body></html>" % script.read(), "http://localhost/")

    results = []
    left = [replies + 1]  # the first reply starts the decoder's own pipeline: left out

    def trial():
        if left[0] == 0:
            Gtk.main_quit()
            return False

        def finished(source, result):
            try:
                marks = json.loads(view.call_async_javascript_function_finish(result).to_string())
            except Exception as error:  # noqa: BLE001 - reported, then the next reply
                print("media start: a reply failed: %s" % error)
                marks = None

            def settle():
                if marks:
                    sound = [t for t in sink.sound_at if t > marks["play"]]
                    stream = [t for t in streams.new_at if t > marks["start"]]
                    if stream:
                        marks["stream"] = stream[0]
                    results.append((marks, sound[0] if sound else None))
                left[0] -= 1
                GLib.timeout_add(600, trial)
                return False
            GLib.timeout_add(400, settle)

        view.call_async_javascript_function("return await runTrial(audio);", -1,
                                            GLib.Variant("a{sv}", {"audio": GLib.Variant("s", audio)}),
                                            None, None, None, finished)
        return False

    view.connect("load-changed", lambda _v, event: event == WebKit2.LoadEvent.FINISHED and GLib.timeout_add(2000, trial))
    GLib.timeout_add(180_000, Gtk.main_quit)
    Gtk.main()
    sink.process.terminate()
    streams.process.terminate()
    pulse.stop()

    rows = results[1:]
    def show(name, values):
        values = [v for v in values if v is not None]
        if not values:
            print("%-43s n/a" % name)
            return
        print("%-43s %-11s %-10s (median of %d, %.1f-%.1f: %s)" % (
            name, "%.1f ms" % statistics.median(values), "-", len(values), min(values), max(values),
            ", ".join("%.1f" % v for v in values)))
    show("  bytes in page to decoded (echo guard)", [m["decoded"] - m["start"] for m, _ in rows])
    show("  bytes in page to element can play", [m["element can play"] - m["start"] if "element can play" in m else None
                                                 for m, _ in rows])
    show("  bytes in page to the stream on the sound server", [m["stream"] - m["start"] if "stream" in m else None
                                                               for m, _ in rows])
    show("  play() to playing (pipeline start)", [m["playing"] - m["play"] for m, _ in rows])
    show("  playing to first sound (sink)", [s - m["playing"] if s else None for m, s in rows])
    show("  bytes in page to first sound", [s - m["start"] if s else None for m, s in rows])
    return 0


if __name__ == "__main__":
    sys.exit(main())
