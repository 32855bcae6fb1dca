#!/usr/bin/env bash
# The Windows connector under Wine with `ForcePlatform = fpp`: it starts (the FPP event socket
# fails with a clear error, Windows having no Unix datagram sockets), serves /api/status on
# loopback, and on Ctrl+C (Wine turns SIGINT into CTRL_C_EVENT) stops in order and exits 0.
#   connector_ctrl_c.sh <lumitrove-lor.exe> <scripts folder>
set -euo pipefail
exe="$1"
scripts="$2"
fail() { echo "FAIL: $*" >&2; [ -n "${log:-}" ] && [ -f "$log" ] && tail -40 "$log" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/lt-ctrlc.XXXXXX")"
session="${LUMITROVE_WINE_SESSION:-}"
own=""
if [ -z "$session" ]; then
  session="$work/wine"
  own=1
  "$scripts/wine-session" start "$session"
fi
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$own" ] && "$scripts/wine-session" stop "$session"
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { local p="${1//\//\\}"; echo "Z:$p"; }
# Wine sets LOCALAPPDATA and ProgramData itself (from the prefix), whatever the Unix side says, so
# the settings file and the log live inside the session's prefix.
prefix="$(env $("$scripts/wine-session" env "$session") sh -c 'echo "$WINEPREFIX"')"
appdata="$prefix/drive_c/users/$(id -un)/AppData/Local"
mkdir -p "$appdata/lumitrove"
printf 'ForcePlatform = fpp\n' > "$appdata/lumitrove/plugin.fpp-lumitrove"
port=$(( 20000 + RANDOM % 20000 ))
log="$prefix/drive_c/ProgramData/Lumitrove/LOR/logs/connector.log"
rm -f "$log"

# Every outside endpoint points at a closed loopback port.
env $("$scripts/wine-session" env "$session") \
  PORT="$port" \
  LUMITROVE_CLOUD_URL="wss://127.0.0.1:9/connector/" LUMITROVE_TIME_SERVER="127.0.0.1:9" \
  LUMITROVE_FPP_API="http://127.0.0.1:9" LUMITROVE_RF_LOG="$(winpath "$work/rf.log")" \
  /usr/lib/wine/wine64 "$exe" </dev/null >"$work/console.txt" 2>&1 &
pid=$!

status=""
for _ in $(seq 1 120); do
  if status="$(curl -fsS --max-time 2 "http://127.0.0.1:$port/api/status" 2>/dev/null)"; then break; fi
  kill -0 "$pid" 2>/dev/null || fail "the connector ended before serving /api/status"
  status=""
  sleep 0.5
done
[ -n "$status" ] || fail "no answer on http://127.0.0.1:$port/api/status"
echo "$status" | grep -q '"connectorType":"FPP"' || fail "status does not report FPP: $status"

kill -INT "$pid"
code=0
wait "$pid" || code=$?
pid=""
[ "$code" -eq 0 ] || fail "exit status $code after Ctrl+C"
grep -q "Failed to listen to unix socket" "$log" || fail "no clear error for the FPP event socket"
grep -q "Unix datagram sockets are not available on Windows" "$log" || fail "the socket error does not say why"
grep -q "Received signal: interrupt" "$log" || fail "Ctrl+C was not reported as an interrupt"
tail -5 "$log" | grep -q "^Executable: Exiting gracefully.$" || fail "no \"Executable: Exiting gracefully.\" at the end"
echo "lumitrove-lor.exe: served /api/status as FPP, exited 0 on Ctrl+C"
