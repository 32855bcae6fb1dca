#!/usr/bin/env bash
# The Windows Installer package in a fresh Wine prefix: a quiet install puts the programs, the
# service, the Start-menu entry and the log-on values in place and starts the tray and the
# connector; an install of the next version upgrades it while they run, keeps the user's settings
# and logs, and leaves a new tray and connector running; a quiet uninstall ends them and removes
# everything it installed, settings and logs excepted; the older package is refused over the newer
# one.
#   msi_lifecycle.sh <msi> <version> <next msi> <next version> <packaged files> <page index.html> <scripts folder>
# <packaged files> is the folder the package was made from (installer/<version>/bin of the build);
# the next package's is installer/<next version>/bin beside it (signed on its own, so its programs
# differ from this one's).
# LT_MSI_KEEP=<folder> keeps msiexec's logs there.
set -euo pipefail
# No `grep -q` at the end of a pipeline here: it stops reading at the first match, the writer then
# dies of SIGPIPE, and pipefail turns a found line into a failure (seen with msiexec's logs).
# The tray needs a display: the whole run, Wine's own desktop process included, gets a virtual one.
if [ -z "${LT_MSI_XVFB:-}" ]; then
  exec env LT_MSI_XVFB=1 xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$0" "$@"
fi
msi="$1" version="$2" next_msi="$3" next_version="$4" bin="$5" page="$6" scripts="$7"
next_bin="$(dirname "$(dirname "$bin")")/$next_version/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/lt-msi.XXXXXX")"
# A session of its own, never the run's shared one: the package registers a service and ends
# programs by name, which other tests in a shared prefix would see.
session="$work/wine"
"$scripts/wine-session" start "$session"
cleanup() {
  if [ -n "${LT_MSI_KEEP:-}" ]; then cp "$work"/*.log "$LT_MSI_KEEP"/ 2>/dev/null || true; fi
  # Ending the session's server ends every program the package started in it.
  "$scripts/wine-session" stop "$session"
  rm -rf "$work"
}
trap cleanup EXIT

wine() { env $("$scripts/wine-session" env "$session") /usr/lib/wine/wine64 "$@"; }
winpath() { local p="${1//\//\\}"; echo "Z:$p"; }
last_log=""
fail() {
  echo "FAIL: $*" >&2
  # What the programs the package started said about themselves.
  local f
  for f in launcher.log startup.log tray.log; do
    f="$(find "${prefix:-/nonexistent}/drive_c" -path "*/Lumitrove/LOR/logs/$f" 2>/dev/null | head -1)"
    if [ -n "$f" ]; then echo "--- end of $(basename "$f")" >&2; tail -10 "$f" >&2; fi
  done
  if [ -n "$last_log" ] && [ -f "$last_log" ]; then
    echo "--- end of $(basename "$last_log")" >&2
    # msiexec may write its log as UTF-16.
    tr -d '\000\r' < "$last_log" | tail -40 >&2
  fi
  exit 1
}

# The connector the package starts inherits msiexec's environment: its page on a port of its own,
# and every outside party on a closed loopback port.
port=$(( 20000 + RANDOM % 20000 ))
connector_env=(PORT="$port" LUMITROVE_CLOUD_URL="wss://127.0.0.1:9/connector/" LUMITROVE_TIME_SERVER="127.0.0.1:9"
  LUMITROVE_FPP_API="http://127.0.0.1:9" LUMITROVE_SUPPORT_URL="https://127.0.0.1:9/support-upload"
  LUMITROVE_RELEASE_URL="https://127.0.0.1:9")

# msiexec <step> <option> <msi>: a quiet run; its exit status in msi_status, its log kept.
msi_status=""
msiexec() {
  local step="$1" option="$2" package="$3"
  last_log="$work/$step.log"
  msi_status=0
  env $("$scripts/wine-session" env "$session") "${connector_env[@]}" /usr/lib/wine/wine64 msiexec "$option" "$(winpath "$package")" /qn /l*v "$(winpath "$last_log")" \
    </dev/null >"$work/$step.out" 2>&1 || msi_status=$?
}

prefix="$session/prefix"
user="$(id -un)"
install_dir="$prefix/drive_c/Program Files/Lumitrove/LOR"
data_dir="$prefix/drive_c/ProgramData/Lumitrove/LOR"
settings="$prefix/drive_c/users/$user/AppData/Local/lumitrove/plugin.fpp-lumitrove"
programs=(lumitrove-lor.exe lumitrove-agent.exe lumitrove-patcher.exe lumitrove-tray.exe lumitrove-launch.exe)
services_key='HKLM\System\CurrentControlSet\Services\LumitroveLOR'
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'

reg_value() { # reg_value <key> <name>: the value's data, or nothing when it is missing
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" 'index($0, name) { sub(/^[ \t]*/, ""); sub(/^.*REG_[A-Z_]+[ \t]+/, ""); print; exit }'
}
shortcut() { find "$prefix/drive_c" -name 'Lumitrove LOR Connector.lnk' 2>/dev/null | head -1; }
# The DisplayVersion of every installed product named Lumitrove LOR Connector, one a line.
installed_versions() {
  wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY/ { if (name) print version; name = 0; version = "" }
    /DisplayName/ && /Lumitrove LOR Connector/ { name = 1 }
    /DisplayVersion/ { sub(/^.*REG_SZ[ \t]+/, ""); version = $0 }
    END { if (name) print version }'
}

check_installed() { # check_installed <version> <packaged files>
  local v="$1" packaged="$2" p
  for p in "${programs[@]}"; do
    [ -f "$install_dir/$p" ] || fail "$v: $p is not under Program Files\\Lumitrove\\LOR"
    cmp -s "$packaged/$p" "$install_dir/$p" || fail "$v: the installed $p differs from the packaged one"
  done
  diff -r "$packaged/tzdata" "$install_dir/tzdata" >/dev/null || fail "$v: the installed tzdata differs from the packaged one"
  [ "$(cat "$install_dir/lumitrove-lor.version")" = "$v" ] || fail "$v: lumitrove-lor.version reads $(cat "$install_dir/lumitrove-lor.version")"

  wine sc query LumitroveLOR </dev/null >"$work/sc.out" 2>&1 || fail "$v: sc query LumitroveLOR fails: $(cat "$work/sc.out")"
  grep -q RUNNING "$work/sc.out" || fail "$v: the service does not run: $(tr -d '\r' < "$work/sc.out" | grep STATE)"
  local image start
  image="$(reg_value "$services_key" ImagePath)"
  start="$(reg_value "$services_key" Start)"
  # No arguments: that is how the agent knows it runs as the service.
  case "$image" in
    'C:\Program Files\Lumitrove\LOR\lumitrove-agent.exe' | '"C:\Program Files\Lumitrove\LOR\lumitrove-agent.exe"') ;;
    *) fail "$v: the service runs '$image'" ;;
  esac
  [ "$start" = "0x2" ] || fail "$v: the service's Start is '$start', not automatic (0x2)"

  local lnk
  lnk="$(shortcut)"
  [ -n "$lnk" ] || fail "$v: no Start-menu entry"
  case "$lnk" in */Programs/Lumitrove/*) ;; *) fail "$v: the Start-menu entry is at $lnk" ;; esac
  tr -d '\000' < "$lnk" | grep -i 'lumitrove-tray.exe' >/dev/null || fail "$v: the Start-menu entry does not start the tray"

  [ "$(reg_value "$run_key" 'Lumitrove LOR Tray')" = '"C:\Program Files\Lumitrove\LOR\lumitrove-tray.exe"' ] ||
    fail "$v: the tray's log-on value is '$(reg_value "$run_key" 'Lumitrove LOR Tray')'"
  [ "$(reg_value "$run_key" 'Lumitrove LOR Connector')" = '"C:\Program Files\Lumitrove\LOR\lumitrove-launch.exe"' ] ||
    fail "$v: the connector's log-on value is '$(reg_value "$run_key" 'Lumitrove LOR Connector')'"

  [ "$(reg_value 'HKLM\Software\Lumitrove\LOR' InstallDir)" = 'C:\Program Files\Lumitrove\LOR\' ] ||
    fail "$v: HKLM\\Software\\Lumitrove\\LOR names the install folder '$(reg_value 'HKLM\Software\Lumitrove\LOR' InstallDir)'"
  [ "$(installed_versions)" = "$v" ] || fail "$v: installed products: $(installed_versions | tr '\n' ' ')"
}

echo "$(basename "$msi"): $(stat -c %s "$msi") bytes"

# pids_of <program>: this session's Wine processes running the named program, one a line (other
# Wine sessions on the machine may run the same programs).
pids_of() {
  local pid
  for pid in $(pgrep -f -- "$1" 2>/dev/null || true); do
    { tr '\0' '\n' < "/proc/$pid/environ"; } 2>/dev/null | grep -xF "WINEPREFIX=$prefix" >/dev/null && echo "$pid"
  done
  return 0
}
# running <step>: waits until the package's tray and connector run and the connector serves the
# page built into it; their process ids in tray and connector.
tray="" connector=""
running() {
  local step="$1" i
  tray="" connector=""
  for i in $(seq 1 120); do
    tray="$(pids_of lumitrove-tray.exe | tr '\n' ' ')" connector="$(pids_of lumitrove-lor.exe | tr '\n' ' ')"
    if [ -n "$tray" ] && [ -n "$connector" ] &&
       curl -fsS --max-time 2 -o "$work/index.html" "http://127.0.0.1:$port/" 2>/dev/null; then
      break
    fi
    sleep 0.5
  done
  [ -n "$tray" ] || fail "$step: the tray does not run"
  [ -n "$connector" ] || fail "$step: the connector does not run"
  [ -f "$work/index.html" ] || fail "$step: the connector does not answer on port $port"
  cmp -s "$page" "$work/index.html" || fail "$step: the connector serves another page than $page"
  rm -f "$work/index.html"
  [ "$(wc -w <<< "$tray")" = 1 ] || fail "$step: more than one tray runs: $tray"
  [ "$(wc -w <<< "$connector")" = 1 ] || fail "$step: more than one connector runs: $connector"
}
# ended <step> <pid>...: each of the processes is gone within ten seconds.
ended() {
  local step="$1" pid i
  shift
  for pid in "$@"; do
    for i in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    if kill -0 "$pid" 2>/dev/null; then fail "$step: $(tr '\0' ' ' < "/proc/$pid/cmdline") still runs"; fi
  done
}

# 1. What a user leaves in the data folders: the settings (a connector without a show player to
# serve ends at once, so it is told to serve FPP), the service's configuration and a log.
mkdir -p "$(dirname "$settings")" "$data_dir/logs"
printf 'ForcePlatform = fpp\nToken = kept-across-upgrades\n' > "$settings"
printf '{"autoUpdate": false}\n' > "$data_dir/config.json"
printf 'a line logged before the upgrade\n' >> "$data_dir/logs/connector.log"
# The running connector appends to its log; the settings and the configuration are not its own.
sums() { sha256sum "$settings" "$data_dir/config.json"; }
before="$(sums)"

# 2. A fresh install: the tray and the connector start at once, not at the next log-on.
msiexec install /i "$msi"
[ "$msi_status" = 0 ] || fail "msiexec /i $(basename "$msi") failed"
check_installed "$version" "$bin"
# The service's own log, written by the service once it ran: a file of the programs to keep. Wine
# gives the service another ProgramData (C:\users\Public) than a user's program, so it is looked for.
service_log="$(find "$prefix/drive_c" -path '*/Lumitrove/LOR/logs/service-install.log' 2>/dev/null | head -1)"
[ -n "$service_log" ] || fail "the service left no logs\\service-install.log"
running "after the install"
echo "after the install: the tray ($tray) and the connector ($connector) run"

# 3. The next version over it while the tray and the connector run: one product left, the new files
# in place without a reboot, the user's files untouched, and a new tray and connector running.
old_programs="$tray $connector"
msiexec upgrade /i "$next_msi"
[ "$msi_status" = 0 ] || fail "msiexec /i $(basename "$next_msi") over $version failed (3010 = 194 would ask for a reboot)"
ended "the upgrade" $old_programs
if ! cmp -s "$next_bin/lumitrove-lor.exe" "$install_dir/lumitrove-lor.exe" && cmp -s "$bin/lumitrove-lor.exe" "$install_dir/lumitrove-lor.exe"; then
  fail "the upgrade kept the older lumitrove-lor.exe (in use when the files were replaced?)"
fi
check_installed "$next_version" "$next_bin"
[ "$(sums)" = "$before" ] || fail "the upgrade changed the settings or the service configuration"
grep -q '^a line logged before the upgrade$' "$data_dir/logs/connector.log" || fail "the upgrade lost the connector's log"
running "after the upgrade"
echo "after the upgrade: the old ones ended, a new tray ($tray) and connector ($connector) run"

# 4. Uninstall: the tray and the connector are ended and every installed thing goes; settings and
# logs stay.
msiexec uninstall /x "$next_msi"
[ "$msi_status" = 0 ] || fail "msiexec /x failed"
ended "uninstall" $tray $connector
[ -z "$(pids_of lumitrove-tray.exe)$(pids_of lumitrove-lor.exe)" ] || fail "uninstall started the tray or the connector"
[ ! -e "$install_dir" ] || fail "Program Files\\Lumitrove\\LOR remains: $(ls "$install_dir" | tr '\n' ' ')"
[ ! -e "$(dirname "$install_dir")" ] || fail "Program Files\\Lumitrove remains"
if wine sc query LumitroveLOR </dev/null >"$work/sc.out" 2>&1; then fail "the service is still registered"; fi
if wine reg query "$services_key" </dev/null >/dev/null 2>&1; then fail "the service's registry key remains"; fi
[ -z "$(shortcut)" ] || fail "the Start-menu entry remains: $(shortcut)"
if [ -n "$(find "$prefix/drive_c" -path '*Start Menu/Programs/Lumitrove' 2>/dev/null)" ]; then
  fail "the Start-menu folder Lumitrove remains"
fi
[ -z "$(reg_value "$run_key" 'Lumitrove LOR Tray')" ] || fail "the tray's log-on value remains"
[ -z "$(reg_value "$run_key" 'Lumitrove LOR Connector')" ] || fail "the connector's log-on value remains"
if wine reg query 'HKLM\Software\Lumitrove' </dev/null >/dev/null 2>&1; then fail "HKLM\Software\Lumitrove remains"; fi
[ -z "$(installed_versions)" ] || fail "still listed as installed: $(installed_versions | tr '\n' ' ')"
for f in "$settings" "$data_dir/config.json" "$data_dir/logs/connector.log" "$service_log"; do
  [ -f "$f" ] || fail "uninstall removed $f"
done
grep -q '^Token = kept-across-upgrades$' "$settings" || fail "uninstall changed the settings file"
grep -q '^a line logged before the upgrade$' "$data_dir/logs/connector.log" || fail "uninstall changed the log"
echo "installed $version, upgraded to $next_version, uninstalled: settings and logs kept"

# 5. The older package over a newer install is refused and changes nothing. (After an upgrade
# Wine's msiexec has lost the product's upgrade code, so the newer version is installed afresh.)
msiexec reinstall /i "$next_msi"
[ "$msi_status" = 0 ] || fail "msiexec /i $(basename "$next_msi") after uninstall failed"
msiexec downgrade /i "$msi"
[ "$msi_status" != 0 ] || fail "msiexec /i $(basename "$msi") over $next_version succeeded"
# Quiet, Wine's msiexec logs no launch condition's message; the detection behind it is logged.
tr -d '\000\r' < "$last_log" | grep '^Property(S): WIX_DOWNGRADE_DETECTED = {' >/dev/null ||
  fail "the refusal (exit status $msi_status) did not come from finding the newer version: $(cat "$work/downgrade.out")"
check_installed "$next_version" "$next_bin"
echo "refused $version over $next_version"
