#!/usr/bin/env bash
# The main job: installs the Python package into .venv, builds the simulated
# hand and runs examples/quickstart.py against it.
#
# Everything is built once, in build/demo (the package, the simulated hand and
# the C++ demo), apart from the trees of scripts/test.sh. The build is
# incremental: a second run of an unchanged checkout compiles nothing.
# CMAKE_BUILD_PARALLEL_LEVEL limits the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# A step's full output goes to a log, shown only when the step fails; what
# the build is compiling shows as it goes, on one line on a terminal.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() {
  local what=$1
  shift
  echo "demo: $what"
  if ! "$@" 2>&1 | tee "$log" | show_progress; then
    cat "$log" >&2
    echo "demo: '$*' failed" >&2
    exit 1
  fi
}
# Passes on set-up's own lines; Ninja's "[12/130] Building CXX object
# CMakeFiles/talu7_core.dir/src/x.cpp.o" becomes "  [12/130] src/x.cpp".
show_progress() {
  local tty=0
  if [ -t 1 ]; then tty=1; fi
  awk -v tty="$tty" '
    /^setup: / && !/^setup: done/ { print "  " $0; fflush() }
    /^ *\[[0-9]+\/[0-9]+\] / && !/Re-checking globbed/ {
      line = $1 " " $NF
      sub(/ CMakeFiles\/[^ ]*\.dir\//, " ", line)
      sub(/\.o$/, "", line)
      if (tty) { printf "\r\033[K  %s", line; shown = 1 } else print "  " line
      fflush()
    }
    END { if (shown) printf "\r\033[K" }'
}

step "checking system packages and the project's .venv (scripts/setup.sh)" bash scripts/setup.sh
if [ ! -f build/demo/CMakeCache.txt ]; then
  echo "demo: the first run compiles the SDK (a few minutes); later runs reuse build/demo"
fi
# Without build isolation the build tree survives between runs: an isolated
# build gets a new temporary scikit-build-core each time, which clears it.
step "building the Python package, the simulated hand and the C++ demo, installing the package" \
  .venv/bin/python -m pip install -v --no-build-isolation \
  --config-settings=build-dir=build/demo \
  --config-settings=cmake.define.T7_BUILD_TESTS=ON \
  "--config-settings=build.targets=main_mod;talu7-sim;talu7_demo" .
echo "demo: running examples/quickstart.py against the simulated hand (build/demo/talu7-sim)"
echo
TALU7_SIM="$PWD/build/demo/talu7-sim" exec .venv/bin/python examples/quickstart.py
