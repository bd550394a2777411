#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: a synthetic scene
# through the uplink and the downlink, written to ./demo-out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target murmex_host
./build/release/murmex_host demo --out-dir demo-out "$@"
