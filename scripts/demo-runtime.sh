#!/usr/bin/env bash
# Assembles the demo local runtime in a build folder, so that the built application runs in
# local mode with VANTIRO_RESOURCE_DIR=BUILD_DIR/demo-resources: its "local-runtime" holds Debian's MariaDB (as links, see
# make-mariadb-runtime.sh) and the stand-in engine of tests/fixtures, whose digest is the one
# a build without VANTIRO_ENGINE_SHA256 expects.
#   demo-runtime.sh BUILD_DIR
# Not in BUILD_DIR/resources, where the application looks by itself: every launch from the
# build tree (the end-to-end tests of cloud runs among them) would then be a local run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: demo-runtime.sh BUILD_DIR}" && pwd)
engine="$build/tests/fixtures/vantiro_standin_engine"
[ -x "$engine" ] || { echo "missing $engine: build the folder first" >&2; exit 1; }
dest="$build/demo-resources/local-runtime"
bash "$here/make-mariadb-runtime.sh" "$dest/mariadb"
mkdir -p "$dest/engine/app" "$dest/dashboard"
# A copy rather than a link: the file in the runtime is exactly the one whose digest the
# build expects, and a rebuild of the fixture shows up as a changed digest.
cp -f "$engine" "$dest/engine/vantiro-engine"
chmod -R a+rX "$dest"
