#!/usr/bin/env bash
# Runs a command as the unprivileged test user when started as root (the database server
# refuses to run as root); otherwise runs it as it is.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
user=vantiro-test
if ! id "$user" >/dev/null 2>&1; then
  useradd -m -s /bin/bash "$user" 2>/dev/null || id "$user" >/dev/null
fi
# A checkout or build folder that the test user cannot reach would otherwise fail test by
# test, each after its waits ran out.
if [[ $1 == */* ]] && ! runuser -u "$user" -- test -x "$1"; then
  echo "The test user $user cannot run $1: put the checkout and build folder where that user can read them (scripts/test.sh moves the run to such a copy by itself)." >&2
  exit 1
fi
exec runuser -u "$user" -- "$@"
