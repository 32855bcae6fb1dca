#!/usr/bin/env bash
# The Windows connector under Wine with `ForcePlatform = fpp`: it starts (the FPP event socket
# fails with a clear error, Windows having no Unix datagram sockets) and serves /api/status on
# loopback. Every way of asking it to stop ends it in order with exit status 0:
#   1. Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT);
#   2. the tray's polite end by image name, while a page connection is open;
#   3. a second connector started while the first still holds the page's port waits for the port
#      and serves the page once the first has stopped;
#   4. the end of the session (wineboot --end-session sends WM_QUERYENDSESSION and WM_ENDSESSION).
#   connector_stop.sh <lumitrove-lor.exe> <end_by_name.exe> <scripts folder>
set -euo pipefail
exe="$1"
end_by_name="$2"
scripts="$3"
. "$(dirname "$0")/wine_connector.sh"
# A page connection held open on descriptor 3 goes with the test.
cleanup_steps+=("exec 3>&-")
wine() { in_session /usr/lib/wine/wine64 "$@"; }
printf 'ForcePlatform = fpp\n' > "$settings"

# wait_for_page <pid>: the page answers as FPP (while pid still runs).
wait_for_page() {
  local status=""
  for _ in $(seq 1 120); do
    if status="$(curl -fsS --max-time 2 "http://127.0.0.1:$port/api/status" 2>/dev/null)"; then break; fi
    kill -0 "$1" 2>/dev/null || fail "the connector ended before serving /api/status"
    status=""
    sleep 0.5
  done
  [ -n "$status" ] || fail "no answer on http://127.0.0.1:$port/api/status"
  echo "$status" | grep -q '"connectorType":"FPP"' || fail "status does not report FPP: $status"
}

# wait_in_log <text> <count>: the log holds text at least count times (bounded wait).
wait_in_log() {
  for _ in $(seq 1 300); do
    [ "$(grep -cF -- "$1" "$log" 2>/dev/null || true)" -ge "$2" ] && return 0
    sleep 0.2
  done
  fail "\"$1\" did not reach the log $2 time(s)"
}

# ends_in_order <pid> <signal name> <how> <n>: exit status 0, the signal reported, and the n-th
# graceful end in the log since it was emptied (another connector may still be writing to it).
ends_in_order() {
  local code=0
  wait "$1" || code=$?
  [ "$code" -eq 0 ] || fail "exit status $code after $3"
  grep -q "Received signal: $2" "$log" || fail "$3 was not reported as \"$2\""
  [ "$(grep -cx "Executable: Exiting gracefully." "$log")" -eq "$4" ] ||
    fail "no \"Executable: Exiting gracefully.\" after $3"
}

# 1. Ctrl+C.
start_connector "$work/one.txt"
one=$started
wait_for_page "$one"
kill -INT "$one"
ends_in_order "$one" interrupt "Ctrl+C" 1
tail -5 "$log" | grep -qx "Executable: Exiting gracefully." || fail "the graceful end is not among the last lines"
grep -q "Failed to listen to unix socket" "$log" || fail "no clear error for the FPP event socket"
grep -q "Unix datagram sockets are not available on Windows" "$log" || fail "the socket error does not say why"
echo "lumitrove-lor.exe: served /api/status as FPP, exited 0 on Ctrl+C"

# 2. The tray's Quit asks politely by image name; a browser keeps a page connection open meanwhile.
: >"$log"
start_connector "$work/two.txt"
two=$started
wait_for_page "$two"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
wine "$end_by_name" lumitrove-lor.exe >"$work/end.txt" 2>&1 || fail "polite end failed: $(cat "$work/end.txt")"
grep -q "SUCCESS: Sent termination signal" "$work/end.txt" || fail "polite end: $(cat "$work/end.txt")"
ends_in_order "$two" terminated "the polite end by image name" 1
exec 3>&-
echo "lumitrove-lor.exe: exited 0 in order on the tray's polite end"

# 3. A restart while the first connector is still running: the new one waits for it to end, then
# takes the page's port (waiting for it too if it is still held for a moment).
: >"$log"
start_connector "$work/three.txt"
three=$started
wait_for_page "$three"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
start_connector "$work/four.txt"
four=$started
wait_in_log "Waiting for another connector to stop" 1
kill -INT "$three"
ends_in_order "$three" interrupt "Ctrl+C of the first connector" 1
exec 3>&-
wait_in_log "Server is running on http://localhost:$port" 2
wait_for_page "$four"
grep -q "Failed to start web server" "$log" && fail "the second connector gave up the page's port"
echo "lumitrove-lor.exe: a connector started while the port was held serves the page once it is free"

# 4. The end of the session, as at log-off or shut-down (the second connector is still running;
# nothing before in the log says "terminated").
wine wineboot --end-session >"$work/wineboot.txt" 2>&1 || true
ends_in_order "$four" terminated "the end of the session" 2
pids=()
echo "lumitrove-lor.exe: exited 0 in order at the end of the session"
