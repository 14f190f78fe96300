#!/bin/bash
# Load test of the callback server's /reply with wrk on loopback.
# Usage: bench/hermes/callback_load.sh <build dir> [seconds]
# Prints accepted replies per second and p99 latency for validly signed
# 1 KiB replies on two threads, and the server's resident memory before and
# after 100,000 requests with a bad signature, and its resident memory and
# open descriptors at the peak of a hostile load: 1,100 idle connections and
# 400 clients each holding a body just under 2 MiB.
set -euo pipefail
build=${1:?usage: callback_load.sh <build dir> [seconds]}
seconds=${2:-10}
server_bin="$build/bench/hermes/hermes_callback_bench_server"
secret=bench-secret
work=$(mktemp -d)
trap 'exec 3>&- ; wait 2>/dev/null; rm -rf "$work"' EXIT

# The server serves until its standard input closes.
mkfifo "$work/stdin"
"$server_bin" "$secret" <"$work/stdin" >"$work/port" &
server_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/port")
url="http://127.0.0.1:$port/reply"

# One 1 KiB final reply, signed once; wrk sends the same bytes every time.
filler=$(head -c 2000 /dev/zero | tr '\0' 'a')
prefix='{"kind":"final","turn_id":"bench","text":"'
suffix='"}'
body="$prefix${filler:0:$((1024 - ${#prefix} - ${#suffix}))}$suffix"
signature="sha256=$(printf '%s' "$body" | openssl dgst -sha256 -hmac "$secret" -r | cut -d' ' -f1)"

lua_request() {  # <signature>
    cat <<LUA
wrk.method = "POST"
wrk.body = [[$body]]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-webhook-signature"] = "$1"
LUA
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }

lua_request "$signature" >"$work/good.lua"
lua_request "sha256=$(printf '0%.0s' $(seq 64))" >"$work/bad.lua"

# Warm-up, then the measured run.
wrk -t2 -c16 -d2s -s "$work/good.lua" "$url" >/dev/null
wrk -t2 -c16 -d"${seconds}s" --latency -s "$work/good.lua" "$url" >"$work/good.txt"
rate=$(awk '/^Requests\/sec/ {print $2}' "$work/good.txt")
p99=$(awk '$1 == "99%" {print $2}' "$work/good.txt")
refused=$(awk '/Non-2xx/ {print $NF}' "$work/good.txt")

before=$(rss_kib)
# wrk runs for a duration, so short runs are repeated until 100,000 are sent.
bad_total=0
bad_refused=0
while [ "$bad_total" -lt 100000 ]; do
    wrk -t2 -c16 -d1s -s "$work/bad.lua" "$url" >"$work/bad.txt"
    bad_total=$((bad_total + $(awk '/requests in/ {print $1}' "$work/bad.txt")))
    bad_refused=$((bad_refused + $(awk '/Non-2xx/ {print $NF}' "$work/bad.txt")))
done
after=$(rss_kib)

# Hostile load: the clients hold their connections for 3 s while the server's
# peak is sampled, then a signed reply must still be answered.
python3 - "$port" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
held = []
def connect():
    try:
        held.append(socket.create_connection(("127.0.0.1", port)))
        return held[-1]
    except OSError:
        return None
for _ in range(1100):
    connect()
head = b"POST /reply HTTP/1.1\r\nHost: x\r\nContent-Length: 2097000\r\n\r\n"
for _ in range(400):
    client = connect()
    if client is None:
        continue
    try:
        client.sendall(head + b"a" * 2000000)
    except OSError:
        pass
time.sleep(3)
PY
load_pid=$!
peak_rss=0
peak_fds=0
while kill -0 "$load_pid" 2>/dev/null; do
    rss=$(rss_kib)
    fds=$(ls "/proc/$server_pid/fd" | wc -l)
    [ "$rss" -gt "$peak_rss" ] && peak_rss=$rss
    [ "$fds" -gt "$peak_fds" ] && peak_fds=$fds
    sleep 0.05
done
after_load=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "x-webhook-signature: $signature" --data-binary "$body" "$url")

echo "signed 1 KiB replies, 2 threads, 16 connections, ${seconds}s:"
echo "  accepted replies/s: $rate   p99: $p99   refused: ${refused:-0}"
echo "bad signatures: $bad_total requests, ${bad_refused:-0} refused with 401"
echo "  server RSS before: ${before} KiB   after: ${after} KiB"
echo "hostile load (1,100 idle connections, 400 bodies of 2 MiB held):"
echo "  server peak RSS: ${peak_rss} KiB   peak open descriptors: ${peak_fds}   signed reply afterwards: ${after_load}"
