#!/usr/bin/env bash
# Sets up the machine (idempotent), checks that the device API's modules
# include each other in no cycle, then builds and runs every test: the
# native tests, the same tests under AddressSanitizer + UBSan and under
# ThreadSanitizer, and the fuzz targets side by side for a short bounded
# time, then the Python module (install; the suites against it and, side by
# side, against the sanitized module; stub checks; abi3 wheel audit).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# CMAKE_BUILD_PARALLEL_LEVEL limits the parallel jobs, of the builds (the
# Python module's too) and of ctest alike (default: every core).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
JOBS=$CMAKE_BUILD_PARALLEL_LEVEL
# Every build here treats warnings as errors.
WERROR=-DCMAKE_COMPILE_WARNING_AS_ERROR=ON
echo "== static checks"
# The device API's modules include each other in layers, never in a cycle.
python3 tools/check_include_cycles.py src/orvik/api
echo "== native build and tests"
# Release (-O3): some warnings (maybe-uninitialized) show only at that level.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release "$WERROR" >/dev/null
cmake --build build/release -j "$JOBS"
ctest --test-dir build/release --output-on-failure -j "$JOBS"

echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer"
# The Python module is built here too; the Python suites run against it below.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DT7_SANITIZE=ON "$WERROR" \
  -DT7_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== native tests under ThreadSanitizer (clang)"
# GCC 12's ThreadSanitizer rejects atomic_thread_fence under -Werror; clang's
# does not. Death tests fork a threaded process, which it cannot follow.
CC=clang-14 CXX=clang++-14 cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DT7_TSAN=ON "$WERROR" >/dev/null
cmake --build build/tsan -j "$JOBS" --target talu7_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$JOBS" -E 'DeathTest'

echo "== fuzz targets (clang, libFuzzer + AddressSanitizer + UBSan), bounded time each"
# Every fuzz/*.cpp is a target; its seeds are fuzz/corpus/<name without _fuzz>/.
# Each runs on a scratch copy of its seeds, so CI never rewrites the corpus.
FUZZ_SECONDS=${FUZZ_SECONDS:-30}
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DT7_BUILD_FUZZ=ON -DT7_BUILD_TESTS=OFF "$WERROR" >/dev/null
cmake --build build/fuzz -j "$JOBS"
mkdir -p build/fuzz/artifacts
# The targets run side by side (each is one process on one core).
fuzz_pids=()
for src in fuzz/*.cpp; do
  name=$(basename "$src" .cpp)
  work="build/fuzz/corpus-run/$name"
  rm -rf "$work" && mkdir -p "$work"
  seeds="fuzz/corpus/${name%_fuzz}"
  if [ -d "$seeds" ]; then cp -r "$seeds"/. "$work"/; fi
  echo "-- $name for ${FUZZ_SECONDS}s"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build/fuzz/$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/artifacts/ "$work" >"build/fuzz/$name.log" 2>&1 &
  fuzz_pids+=("$!:$name")
done
fuzz_passed=0
fuzz_failed=0
for entry in "${fuzz_pids[@]}"; do
  name=${entry#*:}
  if wait "${entry%%:*}"; then
    tail -n 1 "build/fuzz/$name.log"
    fuzz_passed=$((fuzz_passed + 1))
  else
    cat "build/fuzz/$name.log"
    echo "fuzz: $name failed (input saved under build/fuzz/artifacts/)"
    fuzz_failed=$((fuzz_failed + 1))
  fi
done
echo "fuzz: $fuzz_passed passed, $fuzz_failed failed"
[ "$fuzz_failed" = 0 ] || exit 1

echo "== Python module: install, tests, type stubs, wheel"
PY="$PWD/.venv/bin/python"
# The module's own tree (scripts/demo.sh and a plain `pip install .` keep
# theirs), kept between runs: without build isolation scikit-build-core does
# not clear it, so the wheel below and a re-run reuse its objects.
PIP_BUILD=(--no-build-isolation --config-settings=build-dir=build/py-ci
  --config-settings=cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON)
"$PY" -m pip install -q "${PIP_BUILD[@]}" .
# The suites talk to the simulated hand built by the native step.
export TALU7_SIM="$PWD/build/release/talu7-sim"
# The sanitized module (AddressSanitizer + UBSan) shadows the installed one in
# a second run of the suites; the interpreter itself is not instrumented, so
# the runtimes are preloaded and its leaks not reported.
asan_pkg=build/asan/python-package
rm -rf "$asan_pkg" && mkdir -p "$asan_pkg/dn_talu7_sdk"
cp dn_talu7_sdk/*.py build/asan/src/python/main_mod.abi3.so "$asan_pkg/dn_talu7_sdk/"
# The two runs go side by side, each a single process that mostly waits for
# simulated hands, each with its own temporary files; their output follows
# once both have ended. Run from outside the checkout so that the installed
# package is the one tested.
mkdir -p build/pytest-tmp
PYTEST=("$PY" -m pytest -q -c ../pyproject.toml --rootdir=.. -p no:cacheprovider)
(
  cd build
  "${PYTEST[@]}" --basetemp="$PWD/pytest-tmp/installed" ../tests/python
) >build/pytest-installed.log 2>&1 &
installed_pid=$!
(
  cd build
  PYTHONPATH="$PWD/asan/python-package" \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "${PYTEST[@]}" --basetemp="$PWD/pytest-tmp/asan" ../tests/python
) >build/pytest-asan.log 2>&1 &
asan_pid=$!
(
  cd build
  "$PY" ../tools/gen_stubs.py --check
  "$PY" -m mypy.stubtest dn_talu7_sdk.main_mod
)
py_failed=0
wait "$installed_pid" || py_failed=1
cat build/pytest-installed.log
echo "== Python tests against the module built with AddressSanitizer + UBSan"
wait "$asan_pid" || py_failed=1
cat build/pytest-asan.log
[ "$py_failed" = 0 ] || exit 1
rm -rf build/wheelhouse
"$PY" -m pip wheel -q --no-deps "${PIP_BUILD[@]}" -w build/wheelhouse .
"$PY" -m abi3audit --strict build/wheelhouse/dn_talu7_sdk-*-cp39-abi3-*.whl
