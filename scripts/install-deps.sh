#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the agent need,
# then the npm packages pinned in package-lock.json (the web fonts, copied
# into the build, and the test-only jsdom).
# Idempotent: when every package is present it does nothing, and it runs
# `apt-get update` only when something is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mapfile -t wanted < <(grep -vE '^\s*(#|$)' "$here/packages.txt" | awk '{print $1}')

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's npm packages (the web fonts and jsdom), exactly as
# package-lock.json pins them; installed again only when the lockfile changed.
root=$(cd "$here/.." && pwd)
stamp="$root/node_modules/.kavlud-package-lock.json"
if [[ -f "$root/package-lock.json" ]] && ! cmp -s "$root/package-lock.json" "$stamp"; then
  if ! command -v npm >/dev/null; then
    # Debian's nodejs comes without npm (other builds of nodejs bundle it).
    sudo_npm=()
    [[ $(id -u) -eq 0 ]] || sudo_npm=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_npm[@]}" apt-get install -y -qq --no-install-recommends npm
  fi
  echo "install-deps: npm ci" >&2
  # No package's install scripts run: none of these needs one.
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$root/package-lock.json" "$stamp"
fi
