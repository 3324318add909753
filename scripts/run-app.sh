#!/usr/bin/env bash
# Builds the application and runs it, under a virtual display when there is none.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
root=$(vantiro_root)
bash "$here/install-deps.sh"
vantiro_build build
if [ -x "$here/demo-runtime.sh" ]; then
  bash "$here/demo-runtime.sh" "$root/build"
fi
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  vantiro_start_xvfb
  trap vantiro_stop_xvfb EXIT
  echo "No display: running under the virtual display $DISPLAY." >&2
fi
exec "$root/build/vantiro" "$@"
