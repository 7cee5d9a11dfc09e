#!/usr/bin/env bash
# Installs dependencies, builds the library and the sstable tool, runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${JOBS:-2}" --target sstable_tool
./build/tools/sstable demo
