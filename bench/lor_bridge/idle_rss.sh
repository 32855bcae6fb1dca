#!/usr/bin/env bash
# Resident memory of the running connector with the sample LOR show loaded, connected to the cloud
# stand-in and idle. Target: under 16 MiB. Usage: bench/lor_bridge/idle_rss.sh [build]
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/$build/bin"
work="$(mktemp -d /tmp/lumitrove-rss-XXXXXX)"
pids=()
trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
export ProgramData="$work/pd" LOCALAPPDATA="$work/la" USERPROFILE="$work/home" PORT=0
export LUMITROVE_CLOUD_URL="wss://127.0.0.1:$port/connector/" LUMITROVE_TIME_SERVER="127.0.0.1:$port"
export LUMITROVE_REGISTRY="$work/lor/registry.ini" SSL_CERT_FILE="$work/cloud/ca.pem"
mkdir -p "$LOCALAPPDATA/lumitrove" "$USERPROFILE"
"$bin/lumitrove-lor-sim" install --root "$work/lor" > /dev/null
printf 'Token = rss\n' > "$LOCALAPPDATA/lumitrove/plugin.fpp-lumitrove"
"$bin/lumitrove-cloud-standin" --state "$work/cloud" --port "$port" --token rss > "$work/cloud.jsonl" 2>&1 < /dev/null &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$work/cloud.jsonl" 2>/dev/null && break; sleep 0.05; done
"$bin/lumitrove-lor" &
pids+=($!)
for _ in $(seq 400); do grep -q '"cch"' "$work/cloud.jsonl" 2>/dev/null && break; sleep 0.05; done
sleep 5
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/${pids[1]}/status")"
hwm_kb="$(awk '/VmHWM/ {print $2}' "/proc/${pids[1]}/status")"
awk -v r="$rss_kb" -v h="$hwm_kb" 'BEGIN { printf "connector idle with the show loaded: RSS %.1f MiB (peak %.1f MiB), target under 16 MiB: %s\n", r/1024, h/1024, (r < 16384 ? "met" : "NOT met") }'
