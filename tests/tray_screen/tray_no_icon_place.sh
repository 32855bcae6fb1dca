#!/usr/bin/env bash
# The Windows tray under Wine where the notification area takes no icon (no display, so Wine's
# desktop has no tray window, as early at log-on on Windows): the tray does not end, says in its
# log that it will try again, and runs on (its status refresh reaches the menu).
#   tray_no_icon_place.sh <lumitrove-tray.exe> <scripts folder>
set -euo pipefail
tray_exe="$1"
scripts="$2"
fail() { echo "FAIL: $*" >&2; [ -f "${tray_log:-}" ] && cat "$tray_log" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/lt-tray-noicon.XXXXXX")"
session="$work/wine"
tray_pid=""
cleanup() {
  [ -n "$tray_pid" ] && kill -KILL "$tray_pid" 2>/dev/null || true
  "$scripts/wine-session" stop "$session" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

env -u DISPLAY "$scripts/wine-session" start "$session"
prefix="$session/prefix"
tray_log="$prefix/drive_c/ProgramData/Lumitrove/LOR/logs/tray.log"
env -u DISPLAY $("$scripts/wine-session" env "$session") LUMITROVE_TRAY_MENU_DUMP="$(winpath "$work/menu.txt")" \
  /usr/lib/wine/wine64 "$tray_exe" </dev/null >"$work/tray-out.txt" 2>&1 &
tray_pid=$!

for _ in $(seq 1 120); do
  grep -q "Tray icon not added, the notification area is not ready; trying again" "$tray_log" 2>/dev/null && break
  kill -0 "$tray_pid" 2>/dev/null || fail "the tray ended: $(cat "$work/tray-out.txt")"
  sleep 0.5
done
grep -q "trying again" "$tray_log" || fail "no retry noted in tray.log"
# The first status refresh comes 5 s after start; the tray is still there for it.
for _ in $(seq 1 60); do
  [ -f "$work/menu.txt" ] && head -1 "$work/menu.txt" | grep -q "^Status: Stopped" && break
  sleep 0.5
done
head -1 "$work/menu.txt" | grep -q "^Status: Stopped" || fail "the status refresh did not reach the menu"
kill -0 "$tray_pid" 2>/dev/null || fail "the tray ended"
grep -q "Tray icon unavailable" "$tray_log" && fail "the tray gave up its icon"
echo "lumitrove-tray.exe: runs on and tries again where the notification area takes no icon"
