#!/usr/bin/env bash
# The Windows connector under Wine with `ForcePlatform = fpp`: it starts (the FPP event socket
# fails with a clear error, Windows having no Unix datagram sockets), serves /api/status on
# loopback, and on Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT) stops in order and exits 0.
#   connector_ctrl_c.sh <lumitrove-lor.exe> <scripts folder>
set -euo pipefail
exe="$1"
scripts="$2"
. "$(dirname "$0")/wine_connector.sh"

printf 'ForcePlatform = fpp\n' > "$settings"
start_connector "$work/console.txt"
status="$(wait_for_status)"
echo "$status" | grep -q '"connectorType":"FPP"' || fail "status does not report FPP: $status"

kill -INT "${pids[0]}"
code=0
wait "${pids[0]}" || code=$?
pids=()
[ "$code" -eq 0 ] || fail "exit status $code after Ctrl+C"
grep -q "Failed to listen to unix socket" "$log" || fail "no clear error for the FPP event socket"
grep -q "Unix datagram sockets are not available on Windows" "$log" || fail "the socket error does not say why"
grep -q "Received signal: interrupt" "$log" || fail "Ctrl+C was not reported as an interrupt"
tail -5 "$log" | grep -q "^Executable: Exiting gracefully.$" || fail "no \"Executable: Exiting gracefully.\" at the end"
echo "lumitrove-lor.exe: served /api/status as FPP, exited 0 on Ctrl+C"
