#!/usr/bin/env bash
# Runs every libFuzzer target in a build folder for a short while, from its seed corpus,
# as many at once as there are cores (VANTIRO_FUZZ_JOBS).
set -euo pipefail
dir=$1
seconds=${VANTIRO_FUZZ_SECONDS:-15}
jobs=${VANTIRO_FUZZ_JOBS:-$(nproc)}
seeds_root="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
shopt -s nullglob

# One target: its log is shown and the run fails when it finds a fault.
fuzz_one() {
  local f=$1 name corpus
  name=$(basename "$f")
  corpus=$(mktemp -d)
  [ -d "$seeds_root/$name" ] && cp -r "$seeds_root/$name"/. "$corpus"/
  echo "fuzzing $name for ${seconds}s"
  if ! "$f" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1; then
    tail -n 60 "$corpus.log"
    echo "$name found a fault"
    rm -rf "$corpus" "$corpus.log"
    return 1
  fi
  rm -rf "$corpus" "$corpus.log"
}

targets=()
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] && [ -f "$f" ] && targets+=("$f")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 0; }

status=0
running=0
for f in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_one "$f" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
