#!/usr/bin/env bash
# The main job: builds the SDK and runs the demo against the simulated hand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target talu7_demo >/dev/null
exec ./build/release/talu7_demo
