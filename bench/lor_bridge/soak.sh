#!/usr/bin/env bash
# Soak run: the LOR simulator loops the sample show (at SPEED times real time) into the connector
# and the cloud stand-in for MINUTES; once a minute it prints the connector's anonymous resident
# memory, threads and open files, and the messages that reached the cloud, so growth shows.
# Usage: MINUTES=10 SPEED=4 bench/lor_bridge/soak.sh [build]   (loopback only)
set -euo pipefail
source "$(dirname "$0")/show_rig.sh"
start_show_rig "${1:-build}" soak
"$bin/lumitrove-lor-sim" play --root "$work/lor" --api-port "$api_port" --loops 0 --speed "${SPEED:-4}" \
  > "$work/sim.txt" 2>&1 &
pids+=($!)
log="$ProgramData/Lumitrove/LOR/logs/connector.log"
for i in $(seq "${MINUTES:-10}"); do
  sleep 60
  rss=$(awk '/RssAnon/ {print $2}' "/proc/$connector_pid/status")
  threads=$(ls "/proc/$connector_pid/task" | wc -l)
  fds=$(ls "/proc/$connector_pid/fd" | wc -l)
  count() { grep -c "$1" "$2" || true; }
  echo "minute $i anon_rss_kb=$rss threads=$threads fds=$fds starts=$(count '"start"' "$work/cloud.jsonl")" \
       "pos=$(count '"pos"' "$work/cloud.jsonl") stops=$(count '"Stop"' "$work/cloud.jsonl") errors=$(count ERROR "$log")"
done
