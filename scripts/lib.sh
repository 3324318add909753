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
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
}

# Configures and builds one build folder: vantiro_build DIR [cmake args...] [-- targets...]
# The cmake arguments count when the folder is configured for the first time; without
# targets everything is built.
vantiro_build() {
  local dir=$1; shift
  local root; root=$(vantiro_root)
  local args=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = -- ]; then shift; targets=("$@"); break; fi
    args+=("$1"); shift
  done
  vantiro_ccache_env
  if [ ! -f "$root/$dir/build.ninja" ]; then
    cmake -S "$root" -B "$root/$dir" -G Ninja "${args[@]}" >/dev/null
  fi
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build "$root/$dir" -j "${VANTIRO_JOBS:-$(nproc)}" --target "${targets[@]}"
  else
    cmake --build "$root/$dir" -j "${VANTIRO_JOBS:-$(nproc)}"
  fi
}

# Stage times: vantiro_timed NAME COMMAND... runs the command and keeps its wall-clock time
# and the CPU time (user and system) of everything it ran; vantiro_times prints them.
VANTIRO_STAGE_TIMES=()
vantiro_children_cpu() {
  # utime..cstime of this shell: fields 14-17 of /proc/PID/stat, after the parenthesised name.
  local stat; stat=$(</proc/$$/stat)
  stat=${stat##*) }
  local f; read -r -a f <<<"$stat"
  echo $(( f[13] + f[14] ))
}
vantiro_timed() {
  local name=$1; shift
  local start_wall start_cpu rc=0
  start_wall=$(date +%s.%N); start_cpu=$(vantiro_children_cpu)
  "$@" || rc=$?
  local wall cpu
  wall=$(awk -v a="$start_wall" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", (b - a) / 60 }')
  cpu=$(awk -v a="$start_cpu" -v b="$(vantiro_children_cpu)" -v t="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", (b - a) / t / 60 }')
  VANTIRO_STAGE_TIMES+=("$name|$wall|$cpu")
  [ -n "${VANTIRO_TIMES_FILE:-}" ] && echo "$name|$wall|$cpu" >>"$VANTIRO_TIMES_FILE"
  return $rc
}
vantiro_times() {
  local row name wall cpu
  echo "== stage times (minutes: wall clock, CPU user+system), $(nproc) cores"
  for row in "${VANTIRO_STAGE_TIMES[@]}"; do
    IFS='|' read -r name wall cpu <<<"$row"
    printf '  %-28s %6s wall %7s CPU\n' "$name" "$wall" "$cpu"
  done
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
