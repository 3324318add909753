#!/usr/bin/env bash
# First-run creation and a warm database start against mariadb-install-db and mariadbd
# started directly, in the same run:  bench/database.sh [BUILD_DIR]   (default: build)
# Builds the installation folder from Debian's packages and, as root, runs as the
# unprivileged test user (mariadbd refuses root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d /tmp/vantiro-bench-db.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
bash "$root/scripts/make-mariadb-runtime.sh" "$work/mariadb"
bash "$root/scripts/as-test-user.sh" true
mkdir "$work/tmp"
[ "$(id -u)" -eq 0 ] && chown vantiro-test: "$work/tmp" 2>/dev/null || true
TMPDIR="$work/tmp" VANTIRO_MARIADB_DIR="$work/mariadb" \
  bash "$root/scripts/as-test-user.sh" "$build/bench/bench_database"
