#!/usr/bin/env bash
# Load on "/api/status": 50 concurrent clients from wrk for 10 s against the configuration server
# (the browser tests' stand-in build of it), over loopback only. Prints requests per second and
# the latency percentiles.   Usage: bench/web/status-load.sh [build dir] [seconds] [clients]
set -euo pipefail
build="${1:-build}"
secs="${2:-10}"
clients="${3:-50}"
server="$build/tests/web_testserver"
[ -x "$server" ] || { echo "status-load: $server not built (cmake --build $build --target web_testserver)"; exit 1; }
command -v wrk >/dev/null || { echo "status-load: wrk missing (scripts/install-deps)"; exit 1; }

work="$(mktemp -d)"
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
PORT="$port" LOCALAPPDATA="$work/appdata" ProgramData="$work/pd" "$server" >"$work/server.out" 2>/dev/null &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q "Server is running" "$work/server.out" && break; sleep 0.05; done

echo "GET /api/status, $clients clients, ${secs}s, threads 2"
wrk -t2 -c"$clients" -d"${secs}s" --latency "http://127.0.0.1:$port/api/status" | tee "$work/wrk.out"
rps="$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")"
p99="$(awk '$1=="99%" {print $2}' "$work/wrk.out")"
echo "RESULT requests_per_second=$rps p99_latency=$p99"
