#!/usr/bin/env bash
# Soak run: the LOR simulator loops the sample show (at SPEED times real time) into the connector
# and the cloud stand-in for MINUTES; once a minute it prints the connector's anonymous resident
# memory, threads and open files, and the messages that reached the cloud, so growth shows.
# Usage: MINUTES=10 SPEED=4 bench/lor_bridge/soak.sh [build]   (loopback only)
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/$build/bin"
work="$(mktemp -d /tmp/lumitrove-soak-XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
api=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export ProgramData="$work/pd" LOCALAPPDATA="$work/la" USERPROFILE="$work/home" HOME="$work/home" PORT=0
export LUMITROVE_CLOUD_URL="wss://127.0.0.1:$port/connector/" LUMITROVE_TIME_SERVER="127.0.0.1:$port"
export LUMITROVE_REGISTRY="$work/lor/registry.ini" SSL_CERT_FILE="$work/cloud/ca.pem"
mkdir -p "$LOCALAPPDATA/lumitrove" "$HOME"
"$bin/lumitrove-lor-sim" install --root "$work/lor" > /dev/null
printf 'Token = soak\nLogLevel = INFO\nLOR_APIEndpoint = 127.0.0.1:%s\n' "$api" > "$LOCALAPPDATA/lumitrove/plugin.fpp-lumitrove"
"$bin/lumitrove-cloud-standin" --state "$work/cloud" --port "$port" --token soak > "$work/cloud.jsonl" 2>&1 < /dev/null &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$work/cloud.jsonl" 2>/dev/null && break; sleep 0.05; done
"$bin/lumitrove-lor" &
cpid=$!; pids+=($cpid)
for _ in $(seq 400); do grep -q '"cch"' "$work/cloud.jsonl" 2>/dev/null && break; sleep 0.05; done
"$bin/lumitrove-lor-sim" play --root "$work/lor" --api-port "$api" --loops 0 --speed "${SPEED:-4}" > "$work/sim.txt" 2>&1 &
pids+=($!)
for i in $(seq "${MINUTES:-10}"); do
  sleep 60
  rss=$(awk "/RssAnon/ {print \$2}" /proc/$cpid/status); thr=$(ls /proc/$cpid/task | wc -l); fds=$(ls /proc/$cpid/fd | wc -l)
  echo "minute $i anon_rss_kb=$rss threads=$thr fds=$fds starts=$(grep -c '"start"' $work/cloud.jsonl) pos=$(grep -c '"pos"' $work/cloud.jsonl) stops=$(grep -c '"Stop"' $work/cloud.jsonl) errors=$(grep -c 'ERROR' $ProgramData/Lumitrove/LOR/logs/connector.log || true)"
done
