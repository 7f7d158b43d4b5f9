#!/usr/bin/env bash
# The main job: installs what is missing, builds (which registers the servers in the build
# tree's own registry) and runs the client's guided round trip on an embedded SQLite database.
#   scripts/demo.sh [DATABASE_FILE]     default: parvolin-demo.db in the current directory
set -euo pipefail
here=$(pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh --build
# The tests are not built (BUILD_TESTING=OFF), so the demo needs none of their packages.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
cmake --build build -j "$jobs" --target parvolin >/dev/null
cd "$here"
exec "$top/build/bin/parvolin" demo "${1:-parvolin-demo.db}"
