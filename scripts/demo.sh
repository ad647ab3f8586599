#!/usr/bin/env bash
# The main job: installs the Python package into .venv, builds the simulated
# hand and runs examples/quickstart.py against it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Set-up output matters only when a step fails.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quiet() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: '$*' failed" >&2
    exit 1
  fi
}

echo "Setting up (first run installs packages and builds the SDK; this takes a few minutes)..."
quiet bash scripts/setup.sh
quiet cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet cmake --build build/release -j "$(nproc)" --target talu7-sim
quiet .venv/bin/python -m pip install .
echo
TALU7_SIM="$PWD/build/release/talu7-sim" exec .venv/bin/python examples/quickstart.py
