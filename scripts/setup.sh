#!/usr/bin/env bash
# Installs everything the project needs on Debian 12: system packages and a
# project virtual environment with the Python build and test tools.
# Idempotent: a second run only checks that everything is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian 12 (bookworm) versions the project is built and tested with.
APT_PACKAGES=(
  build-essential=12.9
  cmake=3.25.1-1
  ninja-build=1.11.1-2~deb12u1
  pkg-config=1.8.1-1
  python3-dev
  python3-venv
  libasio-dev=1:1.22.1-1
  libserialport-dev=0.1.1-4
  libusb-1.0-0-dev=2:1.0.26-1
  nlohmann-json3-dev=3.11.2-2
  libfmt-dev=9.1.0+ds1-2
  libgtest-dev=1.12.1-0.2
  libgmock-dev=1.12.1-0.2
  libbenchmark-dev=1.7.1-1
  libmodbus-dev
  clang-14=1:14.0.6-12
  clang-format-14=1:14.0.6-12
  libclang-rt-14-dev=1:14.0.6-12
  socat
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for spec in "${APT_PACKAGES[@]}"; do
  name="${spec%%=*}"
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || missing+=("$spec")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # A Debian point release can replace a pinned version; take the current one.
    echo "setup: pinned versions unavailable, installing current bookworm versions"
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]%%=*}"
  fi
fi

VENV=.venv
if [ ! -x "$VENV/bin/python" ]; then
  python3 -m venv "$VENV"
fi
if ! cmp -s scripts/requirements-dev.txt "$VENV/.requirements-installed" 2>/dev/null; then
  "$VENV/bin/python" -m pip install -q --upgrade pip==24.3.1
  "$VENV/bin/python" -m pip install -q -r scripts/requirements-dev.txt
  cp scripts/requirements-dev.txt "$VENV/.requirements-installed"
fi
echo "setup: done"
