#!/usr/bin/env bash
# Installs dependencies, builds the library and the sstable tool, runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
echo "building the library and the sstable tool in build/ ..." >&2
if ! cmake --build build -j"${JOBS:-2}" --target sstable_tool \
    >build/demo_build.log 2>&1; then
  cat build/demo_build.log >&2
  echo "build failed (log: build/demo_build.log)" >&2
  exit 1
fi
./build/tools/sstable demo
