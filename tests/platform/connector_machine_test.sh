#!/usr/bin/env bash
# The Windows connector under Wine against what a shared Windows machine holds:
#   wow64-registry   LOR's key written only by 32-bit code (reg add /reg:32, WOW6432Node) is found
#   second-connector a second connector on the machine says where the first runs and exits 0
#                    without taking the page's port from it
#   connector_machine_test.sh <case> <lumitrove-lor.exe> <scripts folder>
set -euo pipefail
case_name="$1"
exe="$2"
scripts="$3"
. "$(dirname "$0")/wine_connector.sh"

case "$case_name" in
wow64-registry)
  key='HKLM\Software\Light-O-Rama\Shared'
  common="$work/LOR Common"
  mkdir -p "$common"
  : > "$settings"  # no ForcePlatform: LOR is found through its registry key
  cleanup_steps+=("in_session /usr/lib/wine/wine64 reg delete '$key' /reg:32 /f >/dev/null 2>&1")
  in_session /usr/lib/wine/wine64 reg add "$key" /v CommonDataPath /t REG_SZ /d "$(winpath "$common")" /reg:32 /f \
    >"$work/reg.txt" 2>&1 || fail "reg add: $(cat "$work/reg.txt")"
  # The key must really be the 32-bit view's alone, or the test would pass without the lookup.
  if in_session /usr/lib/wine/wine64 reg query "$key" /v CommonDataPath /reg:64 >/dev/null 2>&1; then
    fail "the 64-bit view holds the key too"
  fi
  start_connector "$work/console.txt"
  found=""
  for _ in $(seq 1 120); do
    if grep -q "LOR installation validated" "$log" 2>/dev/null; then found=1; break; fi
    kill -0 "${pids[0]}" 2>/dev/null || break
    sleep 0.5
  done
  grep -q "LOR registry keys not found" "$log" && fail "the 32-bit view's key was not found"
  [ -n "$found" ] || fail "no \"LOR installation validated\" line"
  grep -qF "INFO LOR installation validated commonDataPath=$(winpath "$common") " "$log" ||
    fail "validated with another folder than the 32-bit view's"
  echo "lumitrove-lor.exe: found CommonDataPath in the 32-bit registry view"
  ;;
second-connector)
  printf 'ForcePlatform = fpp\n' > "$settings"
  start_connector "$work/first.txt"
  wait_for_status >/dev/null
  start_connector "$work/second.txt"
  second="${pids[1]}"
  code=""
  for _ in $(seq 1 120); do
    if ! kill -0 "$second" 2>/dev/null; then code=0; wait "$second" || code=$?; break; fi
    sleep 0.5
  done
  [ -n "$code" ] || fail "the second connector is still running"
  [ "$code" -eq 0 ] || fail "the second connector exited with status $code"
  grep -qE "ERROR another connector is running in session [0-9]+ $" "$log" ||
    fail "no \"another connector is running in session N\" line"
  [ "$(grep -c "Core: Starting" "$log")" -eq 1 ] || fail "the second connector started its work"
  grep -q "listen tcp" "$log" && fail "the second connector tried the page's port"
  wait_for_status | grep -q '"connectorType":"FPP"' || fail "the first connector no longer serves its page"
  kill -INT "${pids[0]}"
  code=0
  wait "${pids[0]}" || code=$?
  pids=()
  [ "$code" -eq 0 ] || fail "the first connector exited with status $code after Ctrl+C"
  echo "lumitrove-lor.exe: a second connector said \"$(grep -oE "another connector is running in session [0-9]+" "$log")\" and exited 0"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
