#!/usr/bin/env bash
# Builds the application and runs it, under a virtual display when there is none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
root=$(vantiro_root)
bash "$here/install-deps.sh"
vantiro_build build
if [ -x "$here/demo-runtime.sh" ] && [ -z "${VANTIRO_RESOURCE_DIR:-}" ]; then
  bash "$here/demo-runtime.sh" "$root/build"
  export VANTIRO_RESOURCE_DIR="$root/build/demo-resources"
fi
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  vantiro_start_xvfb
  trap vantiro_stop_xvfb EXIT
  echo "No display: running under the virtual display $DISPLAY." >&2
fi
# The database server of the local runtime refuses to run as root: as root the application
# runs as the unprivileged test user instead (its own home, so its own app data folder).
# That user reaches the display through the world-accessible socket of a local X server.
if [ "$(id -u)" -eq 0 ]; then
  chmod -R a+rX "$root/build/vantiro" "$root/build/demo-resources" 2>/dev/null || true
  echo "Running as root: the application runs as the user vantiro-test." >&2
  exec bash "$here/as-test-user.sh" env -u XDG_RUNTIME_DIR "$root/build/vantiro" "$@"
fi
exec "$root/build/vantiro" "$@"
