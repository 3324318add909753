#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the layout, the desktop entry and that the
# installed copy starts and opens its window.
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
home=$(mktemp -d)
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$prefix" "$home"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

for f in bin/vantiro share/applications/com.norvale.vantiro.desktop \
         share/icons/hicolor/32x32/apps/com.norvale.vantiro.png \
         share/icons/hicolor/128x128/apps/com.norvale.vantiro.png \
         share/icons/hicolor/256x256/apps/com.norvale.vantiro.png \
         share/icons/hicolor/scalable/apps/com.norvale.vantiro.svg; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; exit 1; }
done
[ -d "$prefix/share/vantiro/resources" ] || { echo "missing: the resource folder"; exit 1; }
# The copy names its version beside its resources, as an update package of it does.
[ "$(cat "$prefix/share/vantiro/version")" = "$version" ] || { echo "share/vantiro/version is not $version"; exit 1; }
desktop-file-validate "$prefix/share/applications/com.norvale.vantiro.desktop"
[ "$(identify -format '%wx%h' "$prefix/share/icons/hicolor/256x256/apps/com.norvale.vantiro.png")" = 256x256 ]

# The installed copy runs from anywhere, with no build tree beside it.
mkdir -p "$home/run" && chmod 700 "$home/run"
cd /
env -u VANTIRO_RESOURCE_DIR VANTIRO_TEST_UPDATE_ENDPOINTS= HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" TMPDIR="$home" VANTIRO_URL="vantiro://app.invalid/index.html" \
  "$prefix/bin/vantiro" >"$home/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  if xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; then
    kill -0 "$pid"
    echo "installed copy runs"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || { cat "$home/out.log"; echo "the installed copy ended"; exit 1; }
  sleep 0.2
done
cat "$home/out.log"
echo "no window appeared"
exit 1
