#!/usr/bin/env bash
# Measures what CI pays: a fresh clone of this checkout's HEAD, an empty compiler cache of its
# own (the machine's cache is left as it is), then the whole of scripts/test.sh, with the
# wall-clock and CPU minutes of each configuration's build and test stage, and the slowest
# and the costliest (in CPU time, theirs and their children's) tests of each suite.
#
#   bash scripts/ci-time.sh [--cores N] [--keep] [FOLDER]
#
# --cores N runs on the first N cores only (taskset), as a small CI machine would; FOLDER is
# where the clone goes (default: a new folder under /tmp whose name has a space in it, so the
# run also shows that a checkout there passes). --keep leaves the clone and its cache.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cores=""
keep=0
where=""
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) where=$1; shift ;;
  esac
done
if [ -z "$where" ]; then
  where=$(mktemp -d "/tmp/vantiro ci-time.XXXXXX")
  chmod 755 "$where"  # the test user reads the clone where it lies
fi
mkdir -p "$where"
clone="$where/main"
cache="$where/ccache"
rm -rf "$clone" "$cache"
git clone -q --no-hardlinks "$root" "$clone"
commit=$(git -C "$clone" rev-parse --short HEAD)
times="$where/times.txt"
: >"$times"
costs="$where/test-cpu.txt"
: >"$costs"

run=(bash "$clone/.ci/run")
if [ -n "$cores" ]; then
  last=$((cores - 1))
  run=(taskset -c "0-$last" "${run[@]}")
fi
echo "ci-time: commit $commit in $clone, empty cache $cache, ${cores:-all $(nproc)} cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
status=0
CI=true CCACHE_DIR="$cache" VANTIRO_TIMES_FILE="$times" VANTIRO_TEST_CPU_RECORD="$costs" "${run[@]}" >"$where/run.log" 2>&1 || status=$?
end=$(date +%s)

# The run may have moved to a copy the test user can read (scripts/test.sh says where).
ran_in=$(sed -n 's/^running from a copy the test user can read: //p' "$where/run.log" | tail -n 1)
ran_in=${ran_in:-$clone}

echo "ci-time: $(date -u +%F), exit status $status, $(( (end - start + 30) / 60 )) minutes in all; load after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  %-28s %8s %9s\n' stage "wall min" "CPU min"
while IFS='|' read -r name wall cpu; do
  printf '  %-28s %8s %9s\n' "$name" "$wall" "$cpu"
done <"$times"
awk -F'|' '{ w += $2; c += $3 } END { printf "  %-28s %8.1f %9.1f\n", "sum of stages", w, c }' "$times"
grep -E '^[0-9]+% tests passed' "$where/run.log" | sed 's/^/  /' || true

# The slowest tests of each suite, from ctest's own record of the run.
for b in build-tsan build-asan build; do
  log="$ran_in/$b/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || continue
  echo "  slowest tests in $b:"
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^Test time = / { printf "%8.1f s  %s\n", $4, name }' "$log" |
    sort -rn | head -n 8 | sed 's/^/  /'
done
# The costliest tests of each suite, from the guard's record ("CPU wall command line"), which
# also holds the build's listing runs of the test programs.
for b in build-tsan build-asan build; do
  grep -F "/$b/" "$costs" | grep -vF -- --gtest_list_tests | awk '{
      name = ""; filter = ""
      for (i = 3; i <= NF; i++) {
        if ($i ~ /^--gtest_filter=/) filter = substr($i, 16)
        else if (name == "" && $i ~ /_test\.sh$/) { n = split($i, part, "/"); name = part[n] }
      }
      if (filter != "") name = filter
      cpu += $1
      printf "%8.1f s CPU %7.1f s wall  %s\n", $1, $2, name
    } END { if (NR) printf "%.0f CPU-seconds in all, %d tests\n", cpu, NR > "/dev/stderr" }' 2>"$where/cost-sum" |
    sort -rn | head -n 8 >"$where/cost-top" || true
  [ -s "$where/cost-top" ] || continue
  echo "  costliest tests in $b ($(cat "$where/cost-sum")):"
  sed 's/^/  /' "$where/cost-top"
done
rm -f "$where/cost-top" "$where/cost-sum"
if [ "$status" -ne 0 ]; then
  echo "ci-time: the run failed; its output is in $where/run.log"
  keep=1
fi
if [ "$keep" -eq 0 ]; then
  rm -rf "$where"
else
  echo "ci-time: kept $where"
fi
exit "$status"
