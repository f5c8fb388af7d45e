#!/bin/sh
# Installs every dependency on a fresh Debian 12 machine (run as root), installs the worker script's
# Python package for the interpreter the tests use, and builds everything.
set -eu
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq build-essential cmake ninja-build pkg-config libpcre2-dev nlohmann-json3-dev \
  libgtest-dev python3 python3-pytest python3-pytest-xdist python3-coverage python3-pip \
  python3-setuptools python3-wheel clang-format git >/dev/null
if [ -f py-shim/pyproject.toml ]; then
  /usr/bin/python3 -m pip install -q --break-system-packages --no-build-isolation --no-deps ./py-shim
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOSET_WERROR=ON \
  -DVARNOSET_TEST_PYTHON=/usr/bin/python3
ninja -C build
