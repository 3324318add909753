# Shared helpers for the run and test scripts.

vantiro_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# Configures and builds one build folder: vantiro_build DIR [cmake args...]
vantiro_build() {
  local dir=$1; shift
  local root; root=$(vantiro_root)
  if [ ! -f "$root/$dir/build.ninja" ]; then
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$root/$dir" -j "$(nproc)"
}

# Starts a private X server when none is reachable and exports DISPLAY.
vantiro_start_xvfb() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  local n
  for n in $(seq 91 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
    VANTIRO_XVFB_PID=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 50); do
      xdpyinfo >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    kill "$VANTIRO_XVFB_PID" 2>/dev/null || true
  done
  echo "No virtual display could be started." >&2
  return 1
}

vantiro_stop_xvfb() {
  [ -n "${VANTIRO_XVFB_PID:-}" ] && kill "$VANTIRO_XVFB_PID" 2>/dev/null || true
}
