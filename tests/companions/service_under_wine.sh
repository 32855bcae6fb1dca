#!/usr/bin/env bash
# The service under Wine, set up as the installer sets it up: lumitrove-agent.exe registered with
# the service control manager (start= auto), started, its recovery set at every start, its
# first-run set-up after it runs, an update check against
# the release stand-in on loopback that first serves a corrupted download (refused, nothing
# replaced), then the right one (downloaded, checked, handed to lumitrove-patcher.exe, which
# replaces the connector and keeps a backup), and the service's stop.
#   service_under_wine.sh <bin folder> <lt_release_standin.exe> <scripts folder>
set -euo pipefail
bin="$1"
standin="$2"
scripts="$3"
wine=/usr/lib/wine/wine64
log=""
fail() { echo "FAIL: $*" >&2; [ -n "$log" ] && [ -f "$log" ] && tail -40 "$log" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/lt-service.XXXXXX")"
session="$work/wine"
standin_pid=""
cleanup() {
  [ -n "$standin_pid" ] && { kill -KILL "$standin_pid"; wait "$standin_pid"; } 2>/dev/null || true
  # LT_KEEP_WORK=1 keeps the session (server included) and its files for a look afterwards.
  [ -n "${LT_KEEP_WORK:-}" ] && { echo "kept: $work" >&2; return 0; }
  "$scripts/wine-session" stop "$session"
  rm -rf "$work"
}
trap cleanup EXIT
in_session() { env $("$scripts/wine-session" env "$session") "$@"; }
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }

"$scripts/wine-session" start "$session"
prefix="$(in_session sh -c 'echo "$WINEPREFIX"')"
port=$(( 20000 + RANDOM % 20000 ))
mkdir -p "$work/ca"

# Services get the machine's environment from the registry, read when Wine's service manager
# starts: the stand-in's CA and address go there, then the session starts again to take them.
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
in_session "$wine" reg add "$envkey" /v SSL_CERT_FILE /t REG_SZ /d "$(winpath "$work/ca/test-ca.pem")" /f >/dev/null
in_session "$wine" reg add "$envkey" /v LUMITROVE_RELEASE_URL /t REG_SZ /d "https://127.0.0.1:$port" /f >/dev/null
in_session /usr/lib/wine/wineserver64 -k
in_session /usr/lib/wine/wineserver64 -w
in_session /usr/lib/wine/wineserver64 -p
in_session "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true

# The installed programs; the connector is a stand-in file nobody runs.
install="$prefix/drive_c/Program Files/Lumitrove/LOR"
mkdir -p "$install"
cp "$bin/lumitrove-agent.exe" "$bin/lumitrove-patcher.exe" "$install/"
printf 'old connector\n' > "$install/lumitrove-lor.exe"
printf 'new connector %s\n' "$RANDOM$RANDOM" > "$work/new-lor.exe"

# The stand-in serves a corrupted download until the flag file appears.
start_standin() {
  in_session "$wine" "$standin" "$port" "$(winpath "$work/ca")" 1.4.0 "$(winpath "$work/new-lor.exe")" \
    "$(winpath "$work/serve-good")" </dev/null >"$work/standin.txt" 2>&1 &
  standin_pid=$!
  for _ in $(seq 1 100); do grep -q '^ready' "$work/standin.txt" 2>/dev/null && return 0; sleep 0.2; done
  fail "the release stand-in did not start: $(cat "$work/standin.txt")"
}
wait_for() { # wait_for <text> [seconds]
  local i
  for i in $(seq 1 $(( ${2:-60} * 5 ))); do grep -qF -- "$1" "$log" 2>/dev/null && return 0; sleep 0.2; done
  fail "no \"$1\" in service-install.log"
}

in_session "$wine" sc create LumitroveLOR binPath= '"C:\Program Files\Lumitrove\LOR\lumitrove-agent.exe"' start= auto \
  >"$work/sc.txt" 2>&1 || fail "sc create: $(cat "$work/sc.txt")"

# First start, without a configuration: the first-run set-up, then a stop. Wine gives services a
# ProgramData of its own choosing, so the data folder is found where the service put its log.
in_session "$wine" net start LumitroveLOR >"$work/net.txt" 2>&1 || fail "net start: $(cat "$work/net.txt")"
for _ in $(seq 1 100); do
  log="$(find "$prefix/drive_c" -path '*/Lumitrove/LOR/logs/service-install.log' 2>/dev/null | head -1)"
  [ -n "$log" ] && break
  sleep 0.2
done
[ -n "$log" ] || fail "the service wrote no service-install.log"
data="$(dirname "$(dirname "$log")")"
wait_for "Lumitrove LOR Service starting, exe: C:\Program Files\Lumitrove\LOR\lumitrove-agent.exe"
wait_for "Lumitrove LOR Service starting..."
wait_for "Config file not found, using defaults"
wait_for "Service started - monitoring for updates only"
# The recovery is set at every start; Wine stores failure actions without keeping them and has no
# delayed automatic start, which the line then says.
wait_for "Service recovery: restart after 60 s, 60 s, 300 s; failure count reset after 86400 s"
echo "first start: $(grep -o 'Service recovery: .*' "$log" | head -1)"
# The set-up runs once the service runs, each step logged with its outcome.
wait_for "First-run set-up done" 120
grep -q "First-run set-up, firewall rule: " "$log" || fail "the firewall step left no line"
grep -q "First-run set-up, restart task: " "$log" || fail "the restart task step left no line"
started_at="$(grep -n "Service started - monitoring for updates only" "$log" | head -1 | cut -d: -f1)"
setup_at="$(grep -n "First-run set-up, firewall rule: " "$log" | head -1 | cut -d: -f1)"
[ "$started_at" -lt "$setup_at" ] || fail "the first-run set-up ran before the service reported running"
[ -f "$data/.configured" ] || fail "the first-run set-up left no marker"
marker="$(cat "$data/.configured")"
in_session "$wine" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Lumitrove LOR Service' \
  /v EventMessageFile >/dev/null 2>&1 || fail "the event source is not registered"
for tool in powershell.exe schtasks; do
  if grep -q " Skipped $tool " "$log"; then echo "first run: $tool is missing here, logged as skipped"; fi
done
[ -e "$prefix/drive_c/windows/system32/tasks/LumitroveLORRestart" ] && echo "first run: the restart task was created"
in_session "$wine" net stop LumitroveLOR >"$work/net.txt" 2>&1 || fail "net stop: $(cat "$work/net.txt")"
wait_for "service stopping" 20
wait_for "Stopping service..." 20
wait_for "Service stopped successfully" 20
echo "first start and stop: $(tr -d '\r' < "$work/net.txt" | grep -v '^$' | tail -1)"

# Second start, configured: the first check comes one interval (two seconds here) after the start,
# against the stand-in that serves a corrupted download first.
printf '{"updateInterval": 2000000000, "updateURL": "https://127.0.0.1:%s/connectorapi/release/version"}\n' "$port" \
  > "$data/config.json"
start_standin
: > "$log"
in_session "$wine" net start LumitroveLOR >"$work/net.txt" 2>&1 || fail "net start: $(cat "$work/net.txt")"
wait_for "Service started - monitoring for updates only"
wait_for "Service recovery: restart after 60 s, 60 s, 300 s"
grep -q "First-run set-up" "$log" && fail "the first-run set-up ran again with its marker present"
[ "$(cat "$data/.configured")" = "$marker" ] || fail "the first-run set-up wrote its marker again"

good="$(sha256sum "$work/new-lor.exe" | cut -d' ' -f1)"
bad="$(perl -0777 -pe 'substr($_, 0, 1) = chr(ord(substr($_, 0, 1)) ^ 0x5a)' "$work/new-lor.exe" | sha256sum | cut -d' ' -f1)"
wait_for "Checking for updates (current version: 1.3.3)"
wait_for "Update available: 1.4.0"
wait_for "update check failed: download failed: checksum mismatch: expected $good, got $bad"
[ "$(cat "$install/lumitrove-lor.exe")" = "old connector" ] || fail "the corrupted download replaced the connector"
[ ! -e "$data/updates/lumitrove-update-1.4.0" ] || fail "the corrupted download was kept"
grep -q "Update downloaded to" "$log" && fail "the corrupted download was reported as downloaded"
echo "corrupted download refused: $(grep -o 'checksum mismatch.*' "$log" | head -1)"

# The right bytes from now on; the service retries after its back-off.
touch "$work/serve-good"
wait_for "Update downloaded to: " 60
wait_for "Update process initiated, service will restart"
wait_for "Stopping service for update"
for _ in $(seq 1 150); do cmp -s "$install/lumitrove-lor.exe" "$work/new-lor.exe" && break; sleep 0.2; done
cmp -s "$install/lumitrove-lor.exe" "$work/new-lor.exe" || fail "the applier did not put the new connector in place"
backup="$(dirname "$data")/rollback/1.4.0/lumitrove-lor.exe"
[ "$(cat "$backup" 2>/dev/null)" = "old connector" ] || fail "no backup of the old connector in rollback\\1.4.0"
for _ in $(seq 1 50); do [ -f "$install/lumitrove-lor.version" ] && break; sleep 0.2; done
[ "$(tr -d '\r' < "$install/lumitrove-lor.version")" = "1.4.0" ] || fail "the installed version file does not say 1.4.0"
echo "update applied: connector replaced, old one kept in rollback\\1.4.0"

in_session "$wine" net stop LumitroveLOR >"$work/net.txt" 2>&1 || fail "net stop: $(cat "$work/net.txt")"
wait_for "service stopping" 20
wait_for "Stopping service..." 20
wait_for "Service stopped successfully" 20
echo "service stopped: $(tr -d '\r' < "$work/net.txt" | grep -v '^$' | tail -1)"
