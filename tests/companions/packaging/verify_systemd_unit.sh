#!/bin/sh
# Checks the service's systemd unit with systemd's own parser: any complaint fails the test, except
# the two restart-delay keys that systemd releases before 254 do not know yet.
unit="$1"
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
# The program path of an installed machine does not exist here; verify checks that it does.
sed 's#^ExecStart=.*#ExecStart=/bin/true#' "$unit" > "$dir/lumitrove-agent.service"
out=$(systemd-analyze verify "$dir/lumitrove-agent.service" 2>&1)
rest=$(printf '%s\n' "$out" | grep -v "Unknown key '\(RestartSteps\|RestartMaxDelaySec\)'" | grep -v '^$')
if [ -n "$rest" ]; then
    printf '%s\n' "$rest"
    exit 1
fi
echo "unit verified"
