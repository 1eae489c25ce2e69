#!/usr/bin/env bash
# Builds the Debian package of the agent with dpkg-deb: the program, its
# desktop entry, its icon and the licence texts of the fonts it embeds.
#
# Usage: scripts/build-package.sh [--agent PROGRAM] [--version VERSION] [--out DIR]
#                                 [--maintainer "NAME <EMAIL>"]
#   --agent       the built program (default: build/app/kavlud-agent)
#   --version     the package version (default: the project's version)
#   --out         where the .deb goes (default: build/package)
#   --maintainer  who publishes the package, its Maintainer field (default:
#                 $KAVLUD_PACKAGE_MAINTAINER, else "Kavlud <support@kavlud.com>")
# Prints the path of the package it wrote.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
agent="$root/build/app/kavlud-agent"
version=$(sed -n 's/^project(kavlud VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
out="$root/build/package"
maintainer=${KAVLUD_PACKAGE_MAINTAINER:-Kavlud <support@kavlud.com>}
while (($# > 0)); do
  case $1 in
    --agent) agent=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --maintainer) maintainer=$2; shift 2 ;;
    *) echo "usage: build-package.sh [--agent PROGRAM] [--version VERSION] [--out DIR] [--maintainer \"NAME <EMAIL>\"]" >&2; exit 2 ;;
  esac
done
[[ -x $agent ]] || { echo "build-package: no program at $agent (build the kavlud-agent target first)" >&2; exit 1; }
[[ $version =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || { echo "build-package: bad version '$version'" >&2; exit 1; }
# One line "Name <address>": anything else would break the control file or
# add fields to it.
maintainer_form='^[^<>[:cntrl:]]*[^<>[:space:][:cntrl:]] <[^<>@[:space:][:cntrl:]]+@[^<>@[:space:][:cntrl:]]+>$'
[[ $maintainer =~ $maintainer_form ]] ||
  { echo "build-package: the maintainer must read \"Name <address>\", not '$maintainer'" >&2; exit 1; }

fonts="$root/node_modules/@fontsource-variable"
licences=(dm-sans:DM-Sans manrope:Manrope noto-sans-thai:Noto-Sans-Thai)
for entry in "${licences[@]}"; do
  [[ -f "$fonts/${entry%%:*}/LICENSE" ]] || { echo "build-package: no font licence in $fonts/${entry%%:*} (run npm ci)" >&2; exit 1; }
done

architecture=$(dpkg --print-architecture)
mkdir -p "$out"
stage=$(mktemp -d "$out/.stage-XXXXXX")
trap 'rm -rf "$stage"' EXIT
tree="$stage/tree"
mkdir -p "$tree/DEBIAN" "$tree/usr/bin" "$tree/usr/share/applications" \
  "$tree/usr/share/icons/hicolor/scalable/apps" "$tree/usr/share/doc/kavlud-agent/fonts"

install -m 0755 "$agent" "$tree/usr/bin/kavlud-agent"
strip --strip-debug "$tree/usr/bin/kavlud-agent"
install -m 0644 "$root/web/assets/logo.svg" "$tree/usr/share/icons/hicolor/scalable/apps/com.kavlud.agent.linux.svg"
cat >"$tree/usr/share/applications/com.kavlud.agent.linux.desktop" <<'EOF'
[Desktop Entry]
Type=Application
Version=1.0
Name=Kavlud
Comment=Share this screen or control another computer
Exec=/usr/bin/kavlud-agent
Icon=com.kavlud.agent.linux
Terminal=false
Categories=Network;RemoteAccess;
StartupWMClass=kavlud-agent
EOF
chmod 0644 "$tree/usr/share/applications/com.kavlud.agent.linux.desktop"
for entry in "${licences[@]}"; do
  install -m 0644 "$fonts/${entry%%:*}/LICENSE" "$tree/usr/share/doc/kavlud-agent/fonts/${entry##*:}-LICENSE.txt"
done

# The libraries the program links, as dpkg-shlibdeps finds their packages.
mkdir -p "$stage/debian"
printf 'Source: kavlud\n\nPackage: kavlud-agent\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O -e "tree/usr/bin/kavlud-agent" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "build-package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# The page draws every language with the fonts it embeds, but the native
# drop-down of the language choice uses the system's: Thai needs one.
recommends="fonts-thai-tlwg"
size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
cat >"$tree/DEBIAN/control" <<EOF
Package: kavlud-agent
Version: $version
Architecture: $architecture
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Recommends: $recommends
Section: net
Priority: optional
Description: Kavlud desktop agent
 Shares this computer's screen with a viewer it lets in, or views and
 controls another computer by its Kavlud ID, end-to-end encrypted.
EOF

package="$out/kavlud-agent_${version}_${architecture}.deb"
dpkg-deb --root-owner-group --build "$tree" "$package" >/dev/null
echo "$package"
