# Sourced by the LOR bench scripts: the sample LOR installation, the cloud stand-in and the
# connector, all on loopback in a temporary tree that is removed on exit.
#   start_show_rig BUILD TOKEN [system]   sets work, bin, cloud_port, api_port, connector_pid; pids
#                                collects every process to stop on exit. With "system" the
#                                connector trusts the host's certificate folder, as on a real
#                                machine, with the stand-in's CA added to a copy of it; otherwise
#                                SSL_CERT_FILE names the stand-in's CA alone. RIG_WEB_PORT, when
#                                set, is the configuration page's port (else a free one, unknown).
pids=()
start_show_rig() {
  local build="$1" token="$2" trust="${3:-file}" root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  bin="$root/$build/bin"
  work="$(mktemp -d /tmp/lumitrove-bench-XXXXXX)"
  trap 'for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
  local free='import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
  cloud_port="$(python3 -c "$free")"
  api_port="$(python3 -c "$free")"
  export ProgramData="$work/pd" LOCALAPPDATA="$work/la" USERPROFILE="$work/home" HOME="$work/home" PORT="${RIG_WEB_PORT:-0}"
  export LUMITROVE_CLOUD_URL="wss://127.0.0.1:$cloud_port/connector/" LUMITROVE_TIME_SERVER="127.0.0.1:$cloud_port"
  export LUMITROVE_REGISTRY="$work/lor/registry.ini" SSL_CERT_FILE="$work/cloud/ca.pem"
  mkdir -p "$LOCALAPPDATA/lumitrove" "$HOME"
  "$bin/lumitrove-lor-sim" install --root "$work/lor" > /dev/null
  printf 'Token = %s\nLogLevel = INFO\nLOR_APIEndpoint = 127.0.0.1:%s\n' "$token" "$api_port" \
    > "$LOCALAPPDATA/lumitrove/plugin.fpp-lumitrove"
  "$bin/lumitrove-cloud-standin" --state "$work/cloud" --port "$cloud_port" --token "$token" \
    > "$work/cloud.jsonl" 2>&1 < /dev/null &
  pids+=($!)
  for _ in $(seq 200); do grep -q listening "$work/cloud.jsonl" 2>/dev/null && break; sleep 0.05; done
  if [ "$trust" = system ]; then
    local dir
    dir="$(openssl version -d | sed 's/^OPENSSLDIR: "\(.*\)"$/\1/')/certs"
    mkdir -p "$work/certs"
    cp -P "$dir"/*.[0-9] "$work/certs/" 2>/dev/null || true
    ln -sf "$SSL_CERT_FILE" "$work/certs/$(openssl x509 -hash -noout -in "$SSL_CERT_FILE").0"
    unset SSL_CERT_FILE
    export SSL_CERT_DIR="$work/certs"
  fi
  "$bin/lumitrove-lor" &
  connector_pid=$!
  pids+=($connector_pid)
  for _ in $(seq 400); do grep -q '"cch"' "$work/cloud.jsonl" 2>/dev/null && break; sleep 0.05; done
}
