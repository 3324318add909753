#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
# the normal build, the AddressSanitizer/UBSan build, the ThreadSanitizer build of the
# threaded parts, and a short run of each libFuzzer target.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
root=$(vantiro_root)
cd "$root"

bash "$here/install-deps.sh"

# The database server refuses to run as root, so as root its tests run as an unprivileged
# user, who must be able to read the checkout. When this checkout lies where that user cannot
# reach (a private home folder), the whole run moves to a readable copy.
if [ "$(id -u)" -eq 0 ] && [ -z "${VANTIRO_TEST_COPY:-}" ]; then
  id vantiro-test >/dev/null 2>&1 || useradd -m -s /bin/bash vantiro-test
  if ! runuser -u vantiro-test -- test -r "$root/CMakeLists.txt"; then
    copy=/var/tmp/vantiro-test-run
    rm -rf "$copy" && mkdir -p "$copy" && chmod 755 "$copy"
    cp -a "$root" "$copy/main"
    chmod -R a+rX "$copy"
    echo "running from a copy the test user can read: $copy/main" >&2
    VANTIRO_TEST_COPY=1 exec bash "$copy/main/scripts/test.sh"
  fi
fi

# Line tables are all the stack traces need; a unity build compiles each target's sources
# together, so the templates they share (GoogleTest's, the JSON library's, the standard
# library's) are instantiated and compiled once a target; the sanitizer builds build only
# what they run, at -O1 for ThreadSanitizer and libFuzzer (the level their documentation uses).
# The plain build compiles the test programs' own sources at -O1 (the product stays at -O2).
speed=(-DVANTIRO_DEBUG_INFO=lines -DCMAKE_UNITY_BUILD=ON)
vantiro_timed "build normal" vantiro_build build "${speed[@]}" -DVANTIRO_TEST_OPTIMIZE=1
vantiro_timed "build asan+ubsan" vantiro_build build-asan -DVANTIRO_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
  "${speed[@]}" -DVANTIRO_BENCH=OFF
vantiro_timed "build tsan (threads tests)" vantiro_build build-tsan -DVANTIRO_SANITIZE=thread "${speed[@]}" -DVANTIRO_OPTIMIZE=1 -DVANTIRO_BENCH=OFF \
  -- vantiro_threads_tests
vantiro_timed "build fuzz" vantiro_build build-fuzz -DVANTIRO_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  "${speed[@]}" -DVANTIRO_OPTIMIZE=1

vantiro_start_xvfb
trap vantiro_stop_xvfb EXIT

# Services that the tests use (each script starts what it needs and exports its address).
for s in "$here"/services/*.sh; do
  [ -e "$s" ] && source "$s"
done

export NO_AT_BRIDGE=1
# The sanitizers' options of the tests are set by ctest (cmake/Testing.cmake); these are for
# the fuzzers. GTK and fontconfig keep caches for the life of the process.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The threads tests mostly wait on each other and on small child processes, so ctest runs
# twice as many of them at once as there are cores. The other tests use two thirds to three
# quarters of a core while they run (the guard's CPU record), most of it in WebKit's
# processes: one test more than there are cores, and the heavy ones alone (RUN_SERIAL). Twice
# as many as cores overloaded a machine already busy with other work.
thread_jobs=${VANTIRO_THREAD_TEST_JOBS:-$(( 2 * $(nproc) ))}
test_jobs=${VANTIRO_TEST_JOBS:-$(( $(nproc) + 1 ))}

# Runs one suite: ctest --test-dir DIR [ctest args...]. The end-to-end tests drive WebKit,
# whose network process WebKit itself ends as unresponsive when a busy machine keeps it
# waiting; the loads in flight then fail inside WebKit ("internal error"). So when every test
# that failed is one of the display tests (label "gui"), those tests run once more, alone
# after the rest, and are named as having failed once; a test that fails again, and any other
# failure, fails the suite.
run_suite() {
  local dir=$1; shift
  ctest --test-dir "$dir" "$@" --output-on-failure && return 0
  local failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  [ -s "$failed_log" ] || return 1
  local gui failed name
  gui=$(ctest --test-dir "$dir" -N -L gui | sed -n 's/^ *Test *#[0-9]*: //p')
  failed=$(sed 's/^[0-9]*://' "$failed_log")
  while IFS= read -r name; do
    grep -qxF -- "$name" <<<"$gui" || return 1
  done <<<"$failed"
  echo "== these display tests failed once and run again:" $failed
  ctest --test-dir "$dir" --rerun-failed --output-on-failure
}

status=0
echo "== libFuzzer targets (short runs)"
vantiro_timed "fuzz runs" bash "$here/run-fuzzers.sh" "$root/build-fuzz" || status=1
echo "== ThreadSanitizer build, threaded parts"
vantiro_timed "tests tsan" ctest --test-dir build-tsan -L threads -j "$thread_jobs" --output-on-failure || status=1
echo "== AddressSanitizer/UBSan build"
vantiro_timed "tests asan+ubsan" run_suite build-asan -j "$test_jobs" || status=1
echo "== Normal build"
vantiro_timed "tests normal" run_suite build -j "$test_jobs" || status=1
vantiro_times
exit $status
