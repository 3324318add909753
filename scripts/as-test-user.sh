#!/usr/bin/env bash
# Runs a command as the unprivileged test user when started as root (the database server
# refuses to run as root); otherwise runs it as it is.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then exec "$@"; fi
user=vantiro-test
if ! id "$user" >/dev/null 2>&1; then
  useradd -m -s /bin/bash "$user" 2>/dev/null || id "$user" >/dev/null
fi
exec runuser -u "$user" -- "$@"
