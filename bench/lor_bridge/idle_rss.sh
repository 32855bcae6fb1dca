#!/usr/bin/env bash
# Resident memory of the running connector with the sample LOR show loaded, connected to the cloud
# stand-in and idle, trusting the host's certificate folder as on a real machine. Target: under
# 8 MiB. Usage: bench/lor_bridge/idle_rss.sh [build]
set -euo pipefail
source "$(dirname "$0")/show_rig.sh"
start_show_rig "${1:-build}" rss system
sleep 5
rss_kb="$(awk '/VmRSS/ {print $2}' "/proc/$connector_pid/status")"
hwm_kb="$(awk '/VmHWM/ {print $2}' "/proc/$connector_pid/status")"
awk -v r="$rss_kb" -v h="$hwm_kb" 'BEGIN { printf "connector idle with the show loaded: RSS %.1f MiB (peak %.1f MiB), target under 8 MiB: %s\n", r/1024, h/1024, (r < 8192 ? "met" : "NOT met") }'
# The split says whose memory it is: library and program code (file-backed, mostly shared with
# other processes) or our own heap, arenas and stacks (anonymous); see idle-memory.md.
anon_kb="$(awk '/RssAnon/ {print $2}' "/proc/$connector_pid/status")"
file_kb="$(awk '/RssFile/ {print $2}' "/proc/$connector_pid/status")"
pss_kb="$(awk '/^Pss:/ {print $2}' "/proc/$connector_pid/smaps_rollup")"
awk -v a="$anon_kb" -v f="$file_kb" -v p="$pss_kb" 'BEGIN { printf "  anonymous %.1f MiB, file-backed %.1f MiB, proportional share (Pss) %.1f MiB\n", a/1024, f/1024, p/1024 }'
# The largest holders, by mapped file (anonymous maps together), for the note's breakdown.
awk '/^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anonymous]"); sub(/.*\//, "", name) }
     /^Rss:/ { rss[name] += $2 }
     END { for (n in rss) if (rss[n] >= 64) printf "%d %s\n", rss[n], n }' "/proc/$connector_pid/smaps" |
  sort -rn | head -12 | awk '{ printf "    %6d kB  %s\n", $1, $2 }'
