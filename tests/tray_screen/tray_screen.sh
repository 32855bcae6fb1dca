#!/usr/bin/env bash
# The Windows tray under Wine on a virtual X display, driven like a user drives it: its icon shows
# in the notification area, a right click opens its menu (kept as a screenshot), the status line
# follows the service "LumitroveLOR" through not installed, running, stop-pending and stopped, "Configuration"
# opens the page in the browser, "View Logs" the log folder in the file manager,
# "Restart Connector" replaces the running connector and "Quit" ends the connector and the tray.
# The service, the connector, the browser and the file manager are stand-ins
# (tray_screen_stub.exe) that note what happens to them.
#   tray_screen.sh <lumitrove-tray.exe> <tray_screen_stub.exe> <scripts folder> <artifacts folder>
set -Eeuo pipefail
trap 'echo "FAIL: line $LINENO: \"$BASH_COMMAND\" failed" >&2' ERR
tray_exe="$1"
stub_exe="$2"
scripts="$3"
artifacts="$4"

# A display of its own: Wine's desktop process takes the display it starts with, so the session
# below is started on it too and is not shared with the rest of the suite.
if [ -z "${LT_TRAY_SCREEN_ON_XVFB:-}" ]; then
  command -v xvfb-run >/dev/null && command -v xdotool >/dev/null && [ -x /usr/bin/import ] ||
    { echo "FAIL: needs xvfb-run, xdotool and ImageMagick's import (scripts/install-deps installs them)" >&2; exit 1; }
  exec xvfb-run -a -s "-screen 0 1024x768x24" env LT_TRAY_SCREEN_ON_XVFB=1 bash "$0" "$@"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/lt-tray-screen.XXXXXX")"
session="$work/wine"
app="$work/app"
mkdir -p "$app" "$artifacts"
rm -f "$artifacts/tray-screen-failure.png"
tray_pid=""
first_connector=""
cleanup() {
  [ -n "$tray_pid" ] && kill -KILL "$tray_pid" 2>/dev/null || true
  [ -n "$first_connector" ] && kill -KILL "$first_connector" 2>/dev/null || true
  "$scripts/wine-session" stop "$session" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wine_env=()
fail() {
  echo "FAIL: $*" >&2
  /usr/bin/import -window root "$artifacts/tray-screen-failure.png" 2>/dev/null || true
  echo "screen at the failure: $artifacts/tray-screen-failure.png" >&2
  for f in "$work/menu.txt" "$tray_log" "$app/service-events.txt" "$app/connector-starts.txt" "$app/shell-opens.txt"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }
wine() { env "${wine_env[@]}" /usr/lib/wine/wine64 "$@"; }
# waitfor <seconds> <description> <command...>: polls the command every 0.2 s.
waitfor() {
  local limit="$1" what="$2"; shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "$what: not seen within $limit s"
    sleep 0.2
  done
}
has_line() { [ -f "$1" ] && grep -qxF -- "$2" "$1"; }
status_is() { [ -f "$work/menu.txt" ] && [ "$(head -1 "$work/menu.txt")" = "$1 [disabled]" ]; }

"$scripts/wine-session" start "$session"
mapfile -t wine_env < <("$scripts/wine-session" env "$session")
prefix="$session/prefix"
tray_log="$prefix/drive_c/ProgramData/Lumitrove/LOR/logs/tray.log"

# The tray's folder holds the connector it restarts; the stub plays it under the connector's name.
cp "$tray_exe" "$app/lumitrove-tray.exe"
cp "$stub_exe" "$app/lumitrove-lor.exe"
cp "$stub_exe" "$app/stub.exe"
stub="$(winpath "$app/stub.exe")"
# The stand-in is the browser the shell opens pages with, and the file manager: the tray's folder
# is searched for explorer.exe before the system's folders.
wine reg add 'HKCR\http\shell\open\command' /ve /d "\"$stub\" open \"%1\"" /f >/dev/null 2>&1 ||
  fail "cannot register the stand-in browser"
cp "$stub_exe" "$app/explorer.exe"

(cd "$app" && LUMITROVE_TRAY_MENU_DUMP="$(winpath "$work/menu.txt")" wine "$app/lumitrove-tray.exe" \
  </dev/null >"$work/tray-out.txt" 2>&1) &
tray_pid=$!

# The icon: Wine's notification area shows once it holds an icon, and the icon's square is drawn.
systray=""
find_systray() { systray="$(xdotool search --onlyvisible --name '^Wine System Tray$' 2>/dev/null | head -1)"; [ -n "$systray" ]; }
waitfor 30 "the notification area" find_systray
eval "$(xdotool getwindowgeometry --shell "$systray")"
# The icon is drawn in the first 16x16 cell; the click goes to its lower right corner, so the menu
# that opens there leaves the icon in sight on the screenshot.
icon_left=$((X + 2)) icon_top=$((Y + 2))
icon_x=$((X + 17)) icon_y=$((Y + 17))
drawn() { # drawn <png> <width> <height> <x> <y>: the area is not all one colour
  local spread
  spread="$(/usr/bin/convert "$1" -crop "$2x$3+$4+$5" +repage -colorspace gray -format '%[fx:standard_deviation]' info:)"
  awk -v s="$spread" 'BEGIN { exit !(s > 0.02) }'
}
icon_shown() { /usr/bin/import -window root "$work/screen.png" && drawn "$work/screen.png" 16 16 "$icon_left" "$icon_top"; }
waitfor 30 "the tray's icon in the notification area" icon_shown

# The service not installed yet: the first refresh (after 5 s) says stopped.
waitfor 30 "\"Status: Stopped\" without the service installed" status_is "Status: Stopped"
wine sc create LumitroveLOR binPath= "\"$stub\" service" >/dev/null 2>&1 || fail "cannot create the stand-in service"
wine sc start LumitroveLOR >/dev/null 2>&1 || true
waitfor 30 "the stand-in service running" has_line "$app/service-events.txt" running
waitfor 30 "\"Status: Running (v1.3.3)\" once the service runs" status_is "Status: Running (v1.3.3)"

# The visible windows' ids, sorted. xdotool fails now and then when a window goes away while it
# looks at it (a menu closing): it is asked again.
visible_windows() {
  local ids
  for _ in 1 2 3 4 5; do
    if ids="$(xdotool search --onlyvisible --name '' 2>/dev/null)"; then sort <<<"$ids"; return 0; fi
    sleep 0.1
  done
  return 1
}

# open_menu: a right click on the icon; the menu is the new window that appears.
menu_win=""
open_menu() {
  local before
  before="$(visible_windows)"
  xdotool mousemove "$icon_x" "$icon_y" click 3
  find_menu() {
    menu_win="$(comm -13 <(echo "$before") <(visible_windows) | head -1)"
    [ -n "$menu_win" ]
  }
  waitfor 30 "the tray's menu after a right click on its icon" find_menu
  sleep 0.5  # drawn
}
# choose <keys...>: opens the menu and picks an entry with the keyboard (Home: the first entry).
choose() {
  open_menu
  xdotool key --delay 100 "$@"
  waitfor 30 "the menu closing after a choice" menu_closed
}
menu_closed() { local now; now="$(visible_windows)" && ! grep -qx "$menu_win" <<<"$now"; }

open_menu
eval "$(xdotool getwindowgeometry --shell "$menu_win")"
/usr/bin/import -window root "$artifacts/tray-menu.png"
drawn "$artifacts/tray-menu.png" "$WIDTH" "$HEIGHT" "$X" "$Y" || fail "the menu's window is blank in the screenshot"
[ "$X" -ge "$((icon_x - 2))" ] && [ "$X" -le "$((icon_x + 2))" ] || fail "the menu opened at x=$X, not at the icon ($icon_x)"
xdotool key Escape
waitfor 30 "the menu closing on Escape" menu_closed
echo "icon at $icon_left,$icon_top; menu ${WIDTH}x$HEIGHT at $X,$Y; screenshot $artifacts/tray-menu.png"

# The entries as the menu holds them, status first.
expected_menu="Status: Running (v1.3.3) [disabled]
----
Configuration
View Logs
----
Check for Updates
Restart Connector
----
Quit"
[ "$(cat "$work/menu.txt")" = "$expected_menu" ] || fail "menu entries differ from the expected ones"

# Configuration: the page opens through the shell's browser.
choose Home Down Return
waitfor 30 "the page opened in the browser" has_line "$app/shell-opens.txt" "http://localhost:8089"

# View Logs: the file manager opens the log folder.
choose Home Down Down Return
waitfor 30 "the log folder opened in the file manager" has_line "$app/shell-opens.txt" 'C:\ProgramData\Lumitrove\LOR\logs'

# Check for Updates: only a line in the tray's log.
choose Home Down Down Down Return
waitfor 30 "\"Checking for updates...\" in tray.log" grep -q "Checking for updates\.\.\.$" "$tray_log"

# Restart Connector with a connector running: it is ended and a new one started from the tray's folder.
wine "$app/lumitrove-lor.exe" </dev/null >/dev/null 2>&1 &
first_connector=$!
waitfor 30 "the first connector started" test -s "$app/connector-starts.txt"
old_pid="$(head -1 "$app/connector-starts.txt")"
choose Home Down Down Down Down Return
waitfor 30 "\"Stopped existing connector process\" in tray.log" grep -q "Stopped existing connector process$" "$tray_log"
second_started() { [ "$(wc -l <"$app/connector-starts.txt")" -ge 2 ]; }
waitfor 30 "a second connector started" second_started
new_pid="$(sed -n 2p "$app/connector-starts.txt")"
[ "$new_pid" != "$old_pid" ] || fail "the restarted connector has the old process id"
waitfor 30 "\"Connector restarted successfully (PID: $new_pid)\" in tray.log" \
  grep -qF "Connector restarted successfully (PID: $new_pid)" "$tray_log"
gone() { ! kill -0 "$1" 2>/dev/null; }
waitfor 30 "the first connector ended" gone "$first_connector"
first_connector=""
echo "restart: connector $old_pid ended, $new_pid started"

# The service stopping while the menu is open: stop-pending already reads as stopped, and the
# menu stays open through the change.
open_menu
eval "$(xdotool getwindowgeometry --shell "$menu_win")"
/usr/bin/import -window root "$work/menu-running.png"
wine sc stop LumitroveLOR >/dev/null 2>&1 || true
waitfor 30 "the service stopping" has_line "$app/service-events.txt" stop-pending
waitfor 12 "\"Status: Stopped\" while the service is stop-pending" status_is "Status: Stopped"
has_line "$app/service-events.txt" stopped && fail "the service stopped before the tray read stop-pending"
menu_closed && fail "the open menu closed when the status changed"
sleep 0.5  # painted
/usr/bin/import -window root "$artifacts/tray-menu-stopped.png"
status_row="${WIDTH}x20+$X+$Y"
/usr/bin/convert "$work/menu-running.png" -crop "$status_row" +repage "$work/row-running.png"
/usr/bin/convert "$artifacts/tray-menu-stopped.png" -crop "$status_row" +repage "$work/row-stopped.png"
changed="$(/usr/bin/compare -metric AE "$work/row-running.png" "$work/row-stopped.png" null: 2>&1 || true)"
[ "${changed%% *}" -gt 0 ] 2>/dev/null || fail "the open menu still shows the old status (pixels changed: $changed)"
xdotool key Escape
waitfor 30 "the menu closing on Escape" menu_closed
waitfor 30 "the service stopped" has_line "$app/service-events.txt" stopped

# Quit (the last entry): the connector it started ends, then the tray.
connector_running() { pgrep -f "$(basename "$work").*lumitrove-lor\.exe" >/dev/null; }
connector_running || fail "the restarted connector is not running before Quit"
choose End Return
tray_ended() { ! kill -0 "$tray_pid" 2>/dev/null; }
waitfor 30 "the tray ending after Quit" tray_ended
tray_pid=""
connector_gone() { ! connector_running; }
waitfor 30 "the connector ending with the tray" connector_gone
echo "lumitrove-tray.exe: icon and menu on screen, status followed the service, page opened, connector restarted, quit ended it"
