#!/usr/bin/env python3
"""Captures spoken audio from a virtual microphone through the headless harness.

A private PulseAudio server gets a stereo pipe source as its default source
(most microphones reach the sound server as stereo) and keeps a null sink as
its output; ALSA's default device is routed to that server, so PortAudio's
default input reads whatever is written into the pipe. Speech made by
espeak-ng is written into it at its real pace while capture is on, and the
captured turn must hold that speech at 16 kHz.

The device lists must name the server's own devices by their descriptions,
with the defaults marked and the sink's monitor left out of the inputs, and a
source loaded while the harness runs must be in the next list. The chunk
probe then captures through the real pipeline and reports the broadcast as a
live transcription gets it: no chunk under 10 ms, and every sample once.

The test is skipped (exit status 77) only when PulseAudio cannot start at all
in this environment, for example where the sandbox refuses it a Unix socket or
shared memory; its log is printed then. Missing tools are failures.
"""
import json
import os
import queue
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
RATE = 16000


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return None


class PulseServer:
    def __init__(self, workdir):
        self.dir = workdir
        self.socket = os.path.join(workdir, "native")
        self.fifo = os.path.join(workdir, "virtmic")
        self.env = dict(os.environ, HOME=workdir, XDG_RUNTIME_DIR=workdir, PULSE_SERVER="unix:" + self.socket)
        self.env.pop("DISPLAY", None)
        with open(os.path.join(workdir, ".asoundrc"), "w") as conf:
            conf.write("pcm.!default { type pulse }\nctl.!default { type pulse }\n")
        self.log = open(os.path.join(workdir, "pulseaudio.log"), "w+")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + self.socket,
             "-L", "module-pipe-source source_name=virtmic file=%s format=s16le rate=%d channels=2 "
                   "source_properties=\"device.description='Virtual Microphone'\"" % (self.fifo, RATE),
             "-L", "module-always-sink"],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True)

    def ready(self):
        if self.process.poll() is not None:
            return False
        return os.path.exists(self.fifo) and self.pactl("info").returncode == 0

    def log_text(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Harness:
    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        self.answers = {}
        self.levels = []
        self.stderr_lines = []
        self.lock = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for line in self.process.stdout:
            message = json.loads(line)
            with self.lock:
                if message.get("event") == "audio.level":
                    self.levels.append(message["payload"]["rms"])
                elif "id" in message:
                    self.answers[message["id"]] = message
                self.lock.notify_all()

    def _read_stderr(self):
        for line in self.process.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def call(self, command, args=None, timeout=60):
        self.next_id += 1
        ident = self.next_id
        self.process.stdin.write(json.dumps({"id": ident, "command": command, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        with self.lock:
            if not self.lock.wait_for(lambda: ident in self.answers, timeout):
                fail("no answer to %s within %ss" % (command, timeout))
            answer = self.answers.pop(ident)
        if "error" in answer:
            fail("%s failed: %s" % (command, answer["error"]))
        return answer["ok"]

    def finish(self):
        self.process.stdin.close()
        try:
            return self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            fail("the harness did not exit after its input ended")


def speech_pcm():
    speech = subprocess.run(["espeak-ng", "--stdout", "Hello Orvane. This is the virtual microphone speaking."],
                            check=True, capture_output=True).stdout
    raw = subprocess.run(["sox", "-", "-r", str(RATE), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", "-"],
                         input=speech, check=True, capture_output=True).stdout
    return raw[: len(raw) // 2 * 2]


def as_stereo(pcm):
    # The same speech on both channels: the down-mix must give it back whole.
    return b"".join(pcm[i:i + 2] * 2 for i in range(0, len(pcm), 2))


def feed_in_real_time(fifo, pcm):
    # 20 ms at a time, paced by the clock, as a microphone would deliver it.
    step = RATE // 50 * 4
    start = time.monotonic()
    with open(fifo, "wb", buffering=0) as pipe:
        for n, offset in enumerate(range(0, len(pcm), step)):
            pipe.write(pcm[offset:offset + step])
            delay = start + (n + 1) * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)


def check_device_lists(harness, pulse):
    def listed(command):
        return [(d["id"], d["name"], d["isDefault"]) for d in harness.call(command)]

    expected_inputs = [("pulseaudio:virtmic", "Virtual Microphone", True)]
    if listed("list_input_devices") != expected_inputs:
        fail("input devices %s, expected %s (monitors are no inputs)" % (listed("list_input_devices"), expected_inputs))
    # The null sink the server keeps when it has no other.
    expected_outputs = [("pulseaudio:auto_null", "Dummy Output", True)]
    if listed("list_output_devices") != expected_outputs:
        fail("output devices %s, expected %s" % (listed("list_output_devices"), expected_outputs))

    # Plugged in while the harness runs: the next listing has it.
    loaded = pulse.pactl("load-module", "module-null-source", "source_name=usbmic", "description='USB Microphone'")
    if loaded.returncode != 0:
        fail("could not load a second source: " + loaded.stderr)
    expected_inputs.append(("pulseaudio:usbmic", "USB Microphone", False))
    if listed("list_input_devices") != expected_inputs:
        fail("after plugging in: %s, expected %s" % (listed("list_input_devices"), expected_inputs))
    pulse.pactl("set-default-source", "usbmic")
    marked = [d[0] for d in listed("list_input_devices") if d[2]]
    if marked != ["pulseaudio:usbmic"]:
        fail("the new default source is not the one marked: %s" % marked)
    pulse.pactl("set-default-source", "virtmic")
    pulse.pactl("unload-module", loaded.stdout.strip())


def check_chunks(probe_binary, pulse, pcm):
    probe = subprocess.Popen([probe_binary], env=pulse.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    if probe.stdout.readline().strip() != "capturing":
        fail("the chunk probe did not start: " + probe.stderr.read())
    # The speech, then a little silence to carry its tail through the servers.
    feed_in_real_time(pulse.fifo, as_stereo(pcm + b"\0\0" * (RATE // 4)))
    out, err = probe.communicate("stop\n", timeout=30)
    if probe.returncode != 0:
        fail("chunk probe exit status %d: %s" % (probe.returncode, err))
    report = json.loads(out.strip().splitlines()[-1])
    sizes = report["chunkSamples"]
    if not sizes:
        fail("the broadcast carried no chunk")
    if min(sizes) < RATE // 100 or max(sizes) > RATE // 50:
        fail("chunks of %d to %d samples; 10 to 20 ms is %d to %d" % (min(sizes), max(sizes), RATE // 100, RATE // 50))
    if report["missed"] != 0 or not report["chunksAreTheCapture"]:
        fail("the chunks are not the capture sample for sample: %s" % {k: report[k] for k in ("missed", "chunksAreTheCapture")})
    fed = len(pcm) // 2
    if report["capturedSamples"] < fed * 0.97:
        fail("the probe captured %d samples of %d fed" % (report["capturedSamples"], fed))
    return sizes


def rms(samples):
    return (sum(s * s for s in samples) / max(len(samples), 1)) ** 0.5 / 32768.0


def main():
    binary, probe_binary = sys.argv[1], sys.argv[2]
    for tool in ("pulseaudio", "pactl", "espeak-ng", "sox"):
        if shutil.which(tool) is None:
            fail(tool + " is not installed (scripts/setup.sh installs it)")
    workdir = tempfile.mkdtemp(prefix="orvane-virtmic-")
    pulse = PulseServer(workdir)
    try:
        if not wait_for(pulse.ready, 60):
            print("SKIP: PulseAudio could not start here:\n" + pulse.log_text(), file=sys.stderr)
            return SKIP
        if pulse.pactl("set-default-source", "virtmic").returncode != 0:
            fail("could not make the pipe source the default source")
        pcm = speech_pcm()
        fed_samples = len(pcm) // 2

        harness = Harness(binary, pulse.env)
        check_device_lists(harness, pulse)
        status = harness.call("start_listening")
        if not status["listening"] or not status["sampleRate"] or not status["channels"]:
            fail("unexpected start_listening status %s" % status)
        harness.call("push_to_talk", {"down": True})
        feed_in_real_time(pulse.fifo, as_stereo(pcm))

        # Wait until the tail of the speech has come through the servers: at
        # least the least a full capture holds, and then no more coming.
        counts = []
        least = int(fed_samples * 0.97)

        def settled():
            counts.append(len(harness.call("get_captured_audio")["samples"]))
            return len(counts) >= 4 and counts[-1] == counts[-4] and counts[-1] >= least
        wait_for(settled, 60, step=0.1)
        captured = harness.call("get_captured_audio")
        released = harness.call("push_to_talk", {"down": False})
        stopped = harness.call("stop_listening")
        volume = harness.call("set_system_input_volume", {"request": {"volumePercent": 55}})
        exit_code = harness.finish()

        samples = captured["samples"]
        if captured["sampleRate"] != RATE or captured["channels"] != 1:
            fail("captured audio is not 16 kHz mono: %s" % {k: captured[k] for k in ("sampleRate", "channels")})
        # Sample picking keeps slightly fewer than the exact rate; PulseAudio
        # may add a little latency padding. 3 % either way is 60 ms of 2 s.
        ratio = len(samples) / fed_samples
        if not 0.97 <= ratio <= 1.03:
            fail("captured %d samples for %d fed (ratio %.3f)" % (len(samples), fed_samples, ratio))
        if released["capturedSamples"] != len(samples) or stopped["capturedSamples"] != len(samples):
            fail("capturedSamples disagrees with the captured audio")
        fed_rms = rms(struct.unpack("<%dh" % fed_samples, pcm))
        if rms(samples) < fed_rms * 0.5:
            fail("captured audio is too quiet: %.4f against %.4f fed" % (rms(samples), fed_rms))
        if not harness.levels or max(harness.levels) <= 0:
            fail("no audio.level event above zero (%d events)" % len(harness.levels))
        if volume["volumePercent"] != 55 or volume["detail"] != "Using PulseAudio input volume":
            fail("unexpected input volume %s" % volume)
        if not any(line.startswith('audio: starting input stream device="') for line in harness.stderr_lines):
            fail("no start line in the log")
        if exit_code != 0:
            fail("harness exit status %d" % exit_code)
        sizes = check_chunks(probe_binary, pulse, pcm)
        print("virtual microphone: %d samples fed, %d captured, %d level events, peak level %.3f; "
              "%d chunks of %d to %d samples"
              % (fed_samples, len(samples), len(harness.levels), max(harness.levels), len(sizes), min(sizes), max(sizes)))
        return 0
    finally:
        pulse.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
