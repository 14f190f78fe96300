#!/usr/bin/env python3
"""A synthesis whose answer arrived while the app was stopped succeeds.

The headless harness sends a Cartesia synthesis to a loopback fake; the test
stops the harness (SIGSTOP) once the fake has the request, lets the fake send
the whole answer, waits until the harness's call bounds (shortened to 1 s of
silence and 2 s in all) have passed on its clock, and continues it (SIGCONT).
The answer is already in the socket when the harness wakes, so the call
must take it rather than report the bound.
"""
import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CALL_BOUND_MS = 1000
# The total bound is twice the cap; stopped a second past it.
STOPPED_FOR = 2 * CALL_BOUND_MS / 1000 + 1
PATIENCE = 60  # overall bound on each wait for an event

AUDIO = bytes(range(256)) * 4
ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + str(len(AUDIO)).encode() +
          b"\r\n\r\n" + AUDIO)


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(condition, what):
    deadline = time.monotonic() + PATIENCE
    while not condition():
        if time.monotonic() > deadline:
            fail("gave up waiting for " + what)
        time.sleep(0.01)


class HeldAnswerPeer:
    """Takes one request whole, then answers only when told to."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.request_in = threading.Event()
        self.answer_now = threading.Event()
        self.answered = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            data += connection.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            body += connection.recv(65536)
        self.request_in.set()
        self.answer_now.wait()
        connection.sendall(ANSWER)
        self.answered.set()
        # Held open until the client is done; it closes after reading.
        connection.settimeout(PATIENCE)
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass
        connection.close()


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def main():
    harness = sys.argv[1]
    peer = HeldAnswerPeer()
    home = tempfile.mkdtemp(prefix="orvane-frozen-")
    env = dict(os.environ, HOME=home, ORVANE_TEST_CALL_BOUND_MS=str(CALL_BOUND_MS))
    env.pop("DISPLAY", None)
    child = subprocess.Popen([harness], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
    try:
        request = {"apiKey": "k", "voiceId": "v", "text": "Hello",
                   "url": f"http://127.0.0.1:{peer.port}/tts/bytes"}
        line = json.dumps({"id": 1, "command": "synthesize_cartesia_tts", "args": {"request": request}})
        child.stdin.write(line.encode() + b"\n")
        child.stdin.flush()

        if not peer.request_in.wait(PATIENCE):
            fail("the fake never got the request")
        child.send_signal(signal.SIGSTOP)
        stopped_at = time.monotonic()
        wait_for(lambda: process_state(child.pid) == "T", "the harness to stop")
        peer.answer_now.set()
        if not peer.answered.wait(PATIENCE):
            fail("the fake could not send its answer")
        # The one wait on the clock: the harness's own bounds must have run
        # out while it was stopped.
        time.sleep(max(0.0, stopped_at + STOPPED_FOR - time.monotonic()))
        child.send_signal(signal.SIGCONT)

        ready, _, _ = select.select([child.stdout], [], [], PATIENCE)
        if not ready:
            fail("no answer after the harness went on")
        answer = json.loads(child.stdout.readline())
        if "ok" not in answer:
            fail("the synthesis failed: " + json.dumps(answer))
        if answer["ok"]["contentType"] != "audio/wav" or bytes(answer["ok"]["bytes"]) != AUDIO:
            fail("the audio came back changed: " + json.dumps(answer)[:300])
    finally:
        if child.poll() is None:
            child.send_signal(signal.SIGCONT)
            child.stdin.close()
            try:
                child.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    print("ok: the answer that came during the stop was taken")


if __name__ == "__main__":
    main()
