# Shared helpers for the run and test scripts.

vantiro_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# The compiler cache lives outside the checkout and hashes paths relative to it, so that a
# fresh clone (or the readable copy of test.sh) on the same machine hits the same entries.
vantiro_ccache_env() {
  local root; root=$(vantiro_root)
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/vantiro-ccache}
  if ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
    export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/vantiro-ccache
    mkdir -p "$CCACHE_DIR"
  fi
  export CCACHE_BASEDIR=$root
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros,include_file_mtime,include_file_ctime}
}

# Configures and builds one build folder: vantiro_build DIR [cmake args...]
vantiro_build() {
  local dir=$1; shift
  local root; root=$(vantiro_root)
  vantiro_ccache_env
  if [ ! -f "$root/$dir/build.ninja" ]; then
    cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$root/$dir" -j "${VANTIRO_JOBS:-$(nproc)}"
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
