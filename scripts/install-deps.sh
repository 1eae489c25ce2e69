#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the agent need,
# then the npm packages pinned in package-lock.json (the web fonts, read at
# build time, and the test-only jsdom).
# Idempotent: when every package is present it does nothing, and it runs
# `apt-get update` only when something is missing; `npm ci` runs only when
# node_modules is missing or was installed from another lockfile.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

install_node_packages() {
  local lock="$root/package-lock.json"
  [[ -f "$lock" ]] || return 0
  local stamp="$root/node_modules/.kavlud-lock.sha256"
  local want
  want=$(sha256sum "$lock" | cut -d' ' -f1)
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    # Debian's nodejs comes without npm (other builds of nodejs bundle it).
    local sudo_npm=()
    [[ $(id -u) -eq 0 ]] || sudo_npm=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_npm[@]}" apt-get install -y -qq --no-install-recommends npm
  fi
  echo "install-deps: npm ci" >&2
  # No package's install scripts run: none of them needs one.
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
}
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt" | awk '{print $1}')

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  install_node_packages
  exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_packages
