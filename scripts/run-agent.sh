#!/usr/bin/env bash
# Runs the agent against the local test service, as a newcomer would see it:
# installs what is missing, builds the agent and the test service, starts
# the service on 127.0.0.1 and the agent with a scratch configuration folder
# whose config.json points it at the service (a setting; the program's own
# defaults stay as they are). Without a display it starts a private Xvfb,
# without a session bus a private one. Ends both when the agent ends.
#
# Usage: scripts/run-agent.sh [agent arguments...]
#   KAVLUD_RUN_DIR   the scratch folder (default: a new temporary folder)
#   KAVLUD_JOBS      build jobs (default: 4)
#   KAVLUD_AGENT     run this agent program, already built: nothing is
#                    installed or built (the whole-program tests use it)
#   KAVLUD_SERVICE_URL  join a test service that already runs there instead
#                    of starting one (several agents meet on one service)
#   KAVLUD_SERVICE_CA   that service's certificate authority (a TLS service;
#                    only an agent built with -DKAVLUD_TEST_TRUST=ON trusts it)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
agent_program=${KAVLUD_AGENT:-}
if [[ -z $agent_program ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "${KAVLUD_JOBS:-4}" --target kavlud-agent kavlud-test-service
  agent_program="$root/build/app/kavlud-agent"
fi

run_dir=${KAVLUD_RUN_DIR:-$(mktemp -d -t kavlud-run-XXXXXX)}
mkdir -p "$run_dir/config/kavlud" "$run_dir/runtime"
chmod 700 "$run_dir" "$run_dir/config" "$run_dir/config/kavlud" "$run_dir/runtime"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

if [[ -n ${KAVLUD_SERVICE_URL:-} ]]; then
  url=$KAVLUD_SERVICE_URL
  [[ "$url" == http://127.0.0.1:* || "$url" == https://127.0.0.1:* ]] ||
    { echo "run-agent: KAVLUD_SERVICE_URL must be a loopback test service" >&2; exit 1; }
  if [[ -n ${KAVLUD_SERVICE_CA:-} ]]; then
    export KAVLUD_TEST_TRUST_ANCHORS=$KAVLUD_SERVICE_CA
  fi
  echo "run-agent: joining the test service at $url" >&2
else
  # The test service, plain HTTP on loopback; its first line names its address.
  coproc service { exec build/tools/test-service/kavlud-test-service --plain --relay; }
  pids+=("$service_PID")
  read -r word url <&"${service[0]}"
  [[ "$word" == url && "$url" == http://127.0.0.1:* ]] || { echo "run-agent: the test service did not start" >&2; exit 1; }
  echo "run-agent: test service at $url" >&2
fi

config="$run_dir/config/kavlud/config.json"
if [[ ! -e "$config" ]]; then
  printf '{\n  "api_url": "%s",\n  "language": "en",\n  "token": null,\n  "device": null,\n  "device_name": null,\n  "debug_report_sharing_enabled": false\n}' "$url" >"$config"
  chmod 600 "$config"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=("$!")
  read -r -t 20 number <&"$display_fd" || { echo "run-agent: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$number"
  echo "run-agent: no display, started Xvfb on $DISPLAY (screenshot: xwd -root -display $DISPLAY)" >&2
fi

# The web views' stored data (local storage, caches) stays in the scratch
# folder too, so one run's page state never reaches another agent's.
export XDG_CONFIG_HOME="$run_dir/config" XDG_RUNTIME_DIR="$run_dir/runtime"
export XDG_DATA_HOME="$run_dir/data" XDG_CACHE_HOME="$run_dir/cache"
echo "run-agent: configuration in $XDG_CONFIG_HOME/kavlud" >&2
agent=("$agent_program" "$@")
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  agent=(dbus-run-session -- "${agent[@]}")
fi
status=0
"${agent[@]}" || status=$?
exit "$status"
