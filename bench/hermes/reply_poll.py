#!/usr/bin/env python3
"""What a poll of the stored replies costs, and the memory large replies leave.

Usage: bench/hermes/reply_poll.py <build dir> [reply KiB]

Drives orvane-headless as the page drives the core: starts the callback
server, posts signed replies of the given size (2048 KiB by default) on
fresh connections, and prints
  - the time from sending `get_callback_replies` to its whole answer line,
    with 20 such replies stored (median and worst of 10 polls), and the time
    of a `get_callback_server_status` sent right behind it;
  - the same polls while replies keep arriving;
  - the harness's resident memory at the start, after 200 such replies, and
    after `stop_callback_server` and `clear_callback_replies`.
"""
import hashlib
import hmac
import http.client
import json
import os
import statistics
import subprocess
import sys
import threading
import time

SECRET = "bench-secret"


class Harness:
    def __init__(self, binary):
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.answers = {}
        self.answered = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        # Large reads, joined only at line ends: a 40 MB answer line is read
        # as fast as the pipe gives it.
        pending = []
        while chunk := os.read(self.process.stdout.fileno(), 1 << 22):
            while (end := chunk.find(b"\n")) >= 0:
                pending.append(chunk[:end])
                self._take(b"".join(pending), time.monotonic())
                pending, chunk = [], chunk[end + 1:]
            pending.append(chunk)

    def _take(self, line, at):
        # Events carry whole replies; only answers are kept, and a large one
        # is not parsed, so the next answer's time is not held by it.
        if not line.startswith(b'{"id":'):
            return
        call_id = int(line[6:line.index(b",")])
        large = len(line) >= 1 << 20 and line.startswith(b'"ok"', line.index(b",") + 1)
        message = {"ok": None, "size": len(line)} if large else json.loads(line)
        with self.answered:
            self.answers[call_id] = (at, message)
            self.answered.notify_all()

    def cpu_ms(self):
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")

    def send(self, command, args=None):
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "command": command, "args": args or {}}) + "\n"
        self.process.stdin.write(line.encode())
        return self.next_id, time.monotonic()

    def wait(self, call_id, limit=120):
        with self.answered:
            self.answered.wait_for(lambda: call_id in self.answers, limit)
            return self.answers.pop(call_id)

    def call(self, command, args=None):
        call_id, _ = self.send(command, args)
        return self.wait(call_id)[1]

    def rss_mib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def reply_body(size, index):
    head = '{"kind":"final","text":"%d ' % index
    tail = '"}'
    return (head + "a" * (size - len(head) - len(tail)) + tail).encode()


def post_reply(port, body):
    signature = "sha256=" + hmac.new(SECRET.encode(), body, hashlib.sha256).hexdigest()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", "/reply", body, {"x-webhook-signature": signature, "Connection": "close"})
    status = connection.getresponse().status
    connection.close()
    return status


def timed_polls(harness, count=10):
    """Each poll with a status command sent right behind it: both times in ms."""
    polls, behind = [], []
    cpu_before = harness.cpu_ms()
    for _ in range(count):
        poll_id, sent = harness.send("get_callback_replies")
        status_id, _ = harness.send("get_callback_server_status")
        poll_at, poll = harness.wait(poll_id)
        status_at, _ = harness.wait(status_id)
        assert "ok" in poll, poll.get("error")
        polls.append((poll_at - sent) * 1000)
        behind.append((status_at - sent) * 1000)
    return polls, behind, (harness.cpu_ms() - cpu_before) / count


def describe(polls, behind, cpu):
    for name, times in (("get_callback_replies", polls), ("get_callback_server_status sent right behind it", behind)):
        print(f"  {name}: median {statistics.median(times):.0f} ms, worst {max(times):.0f} ms")
    print(f"  the core's processor time per poll (all threads): {cpu:.0f} ms")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    size = int(sys.argv[2] if len(sys.argv) > 2 else 2048) * 1024
    harness = Harness(os.path.join(build, "orvane-headless"))
    info = harness.call("start_callback_server", {"replySecret": SECRET, "preferredPort": 0})["ok"]
    port = info["port"]
    start_rss = harness.rss_mib()

    for index in range(20):
        assert post_reply(port, reply_body(size, index)) == 204
    figures = timed_polls(harness)
    print(f"20 stored replies of {size // 1024} KiB, answer of "
          f"{harness.call('get_callback_replies')['size'] / 1e6:.0f} MB:")
    describe(*figures)

    posted = [20]
    arriving = threading.Event()

    def keep_posting():
        while not arriving.is_set():
            post_reply(port, reply_body(size, posted[0]))
            posted[0] += 1

    poster = threading.Thread(target=keep_posting)
    poster.start()
    figures = timed_polls(harness)
    arriving.set()
    poster.join()
    print("while replies keep arriving (their reading counts in the processor time):")
    describe(*figures)

    while posted[0] < 200:
        assert post_reply(port, reply_body(size, posted[0])) == 204
        posted[0] += 1
    loaded_rss = harness.rss_mib()
    harness.call("stop_callback_server")
    harness.call("clear_callback_replies")
    print(f"resident memory: start {start_rss:.0f} MiB, after {posted[0]} replies {loaded_rss:.0f} MiB, "
          f"after stop and clear {harness.rss_mib():.0f} MiB")
    harness.close()


if __name__ == "__main__":
    main()
