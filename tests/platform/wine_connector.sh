# Sourced by the Windows connector's Wine tests: sets up (or joins) a Wine session and names the
# settings file and the log inside its prefix. Needs $exe and $scripts; gives fail, winpath,
# in_session, start_connector and the variables work, prefix, settings, log, port, started.
fail() { echo "FAIL: $*" >&2; [ -n "${log:-}" ] && [ -f "$log" ] && tail -40 "$log" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/lt-wine-connector.XXXXXX")"
session="${LUMITROVE_WINE_SESSION:-}"
own_session=""
if [ -z "$session" ]; then
  session="$work/wine"
  own_session=1
  "$scripts/wine-session" start "$session"
fi
pids=()
cleanup_steps=()
cleanup() {
  local step p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  [ -n "$own_session" ] && "$scripts/wine-session" stop "$session"
  rm -rf "$work"
}
trap cleanup EXIT

winpath() { local p="${1//\//\\}"; echo "Z:$p"; }
in_session() { env $("$scripts/wine-session" env "$session") "$@"; }
# Wine sets LOCALAPPDATA and ProgramData itself (from the prefix), whatever the Unix side says, so
# the settings file and the log live inside the session's prefix.
prefix="$(in_session sh -c 'echo "$WINEPREFIX"')"
settings="$prefix/drive_c/users/$(id -un)/AppData/Local/lumitrove/plugin.fpp-lumitrove"
mkdir -p "$(dirname "$settings")"
log="$prefix/drive_c/ProgramData/Lumitrove/LOR/logs/connector.log"
rm -f "$log"
port=$(( 20000 + RANDOM % 20000 ))

# start_connector <console file>: the connector in the background, every outside endpoint on a
# closed loopback port; its process id is in $started and appended to pids. A simple command, not in_session: the
# process id must be Wine's own, which turns SIGINT into Ctrl+C (a shell function run in the
# background is a subshell that ignores SIGINT and would leave the connector running).
start_connector() {
  env $("$scripts/wine-session" env "$session") PORT="$port" \
    LUMITROVE_CLOUD_URL="wss://127.0.0.1:9/connector/" LUMITROVE_TIME_SERVER="127.0.0.1:9" \
    LUMITROVE_FPP_API="http://127.0.0.1:9" LUMITROVE_RF_LOG="$(winpath "$work/rf.log")" \
    /usr/lib/wine/wine64 "$exe" </dev/null >"$1" 2>&1 &
  started=$!
  pids+=("$started")
}

# wait_for_status: until the page answers /api/status (prints it), or fail.
wait_for_status() {
  local status
  for _ in $(seq 1 120); do
    if status="$(curl -fsS --max-time 2 "http://127.0.0.1:$port/api/status" 2>/dev/null)"; then
      echo "$status"
      return 0
    fi
    kill -0 "${pids[0]}" 2>/dev/null || fail "the connector ended before serving /api/status"
    sleep 0.5
  done
  fail "no answer on http://127.0.0.1:$port/api/status"
}
