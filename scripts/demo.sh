#!/usr/bin/env bash
# The main job: installs the Python package into .venv, builds the simulated
# hand and runs examples/quickstart.py against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target talu7-sim >/dev/null
.venv/bin/python -m pip install -q .
TALU7_SIM="$PWD/build/release/talu7-sim" exec .venv/bin/python examples/quickstart.py
