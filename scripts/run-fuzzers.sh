#!/usr/bin/env bash
# Runs every libFuzzer target in a build folder for a short while, from its seed corpus.
set -euo pipefail
dir=$1
seconds=${VANTIRO_FUZZ_SECONDS:-15}
shopt -s nullglob
found=0
for f in "$dir"/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
  name=$(basename "$f")
  corpus=$(mktemp -d)
  seeds="$(dirname "$0")/../fuzz/corpus/$name"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  echo "fuzzing $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=0 "$corpus" >"$corpus.log" 2>&1 || {
    tail -n 60 "$corpus.log"; echo "$name found a fault"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
[ $found = 1 ] || echo "no fuzz targets built"
