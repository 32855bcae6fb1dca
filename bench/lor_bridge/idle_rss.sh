#!/usr/bin/env bash
# Resident memory of the running connector with the sample LOR show loaded, connected to the cloud
# stand-in and idle. Target: under 16 MiB. Usage: bench/lor_bridge/idle_rss.sh [build]
set -euo pipefail
source "$(dirname "$0")/show_rig.sh"
start_show_rig "${1:-build}" rss
sleep 5
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$connector_pid/status")"
hwm_kb="$(awk '/VmHWM/ {print $2}' "/proc/$connector_pid/status")"
awk -v r="$rss_kb" -v h="$hwm_kb" 'BEGIN { printf "connector idle with the show loaded: RSS %.1f MiB (peak %.1f MiB), target under 16 MiB: %s\n", r/1024, h/1024, (r < 16384 ? "met" : "NOT met") }'
