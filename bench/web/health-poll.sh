#!/usr/bin/env bash
# What "/api/health" polled once a second by three pages costs the connector: its CPU time with the
# sample show loaded and the cloud stand-in connected, first idle, then while three clients (each
# on a kept-alive connection, as a browser's) ask once a second, then idle again, all in the same
# run on loopback. Target: the polls add under 1 % of one core.
#   Usage: bench/web/health-poll.sh [build] [seconds per phase]
set -euo pipefail
source "$(dirname "$0")/../lor_bridge/show_rig.sh"
secs="${2:-30}"
RIG_WEB_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
export RIG_WEB_PORT
start_show_rig "${1:-build}" health
for _ in $(seq 200); do grep -q "Server is running" "$work/pd/Lumitrove/LOR/logs/connector.log" 2>/dev/null && break; sleep 0.05; done
sleep 3  # start-up's own work (hashing, the catalogue) is over

ticks() { awk '{ print $14 + $15 }' "/proc/$connector_pid/stat"; }
hz="$(getconf CLK_TCK)"
# CPU share of one core over one phase, in percent.
phase() {
  local t0 w0 t1 w1
  t0="$(ticks)"; w0="$(date +%s.%N)"
  sleep "$secs"
  t1="$(ticks)"; w1="$(date +%s.%N)"
  awk -v a="$t0" -v b="$t1" -v s="$w0" -v e="$w1" -v hz="$hz" 'BEGIN { printf "%.3f", 100 * (b - a) / hz / (e - s) }'
}

idle1="$(phase)"
python3 - "$RIG_WEB_PORT" "$secs" > "$work/polls.txt" <<'PY' &
import http.client, sys, threading, time
port, secs = int(sys.argv[1]), float(sys.argv[2])
counts, sizes = [0, 0, 0], [0, 0, 0]
def page(i):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    end = time.monotonic() + secs + 1
    next_at = time.monotonic()
    while time.monotonic() < end:
        c.request("GET", "/api/health", headers={"Host": f"127.0.0.1:{port}"})
        r = c.getresponse()
        body = r.read()
        if r.status == 200:
            counts[i] += 1
            sizes[i] = len(body)
        next_at += 1
        time.sleep(max(0, next_at - time.monotonic()))
threads = [threading.Thread(target=page, args=(i,)) for i in range(3)]
for t in threads: t.start()
for t in threads: t.join()
print(sum(counts), max(sizes))
PY
poller=$!
pids+=($poller)
sleep 0.5
polled="$(phase)"
wait "$poller" || true
idle2="$(phase)"
read -r answered bytes < "$work/polls.txt"
awk -v i1="$idle1" -v p="$polled" -v i2="$idle2" -v n="$answered" -v b="$bytes" -v s="$secs" 'BEGIN {
  idle = (i1 + i2) / 2; extra = p - idle
  printf "connector CPU, %d s phases: idle %.3f %% and %.3f %%, three pages polling /api/health once a second %.3f %% (%d answers of %d bytes)\n", s, i1, i2, p, n, b
  printf "health polling costs %.3f %% of one core over idle, target under 1 %%: %s\n", extra, (extra < 1 ? "met" : "NOT met")
}'
