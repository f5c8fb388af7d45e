#!/bin/sh
# Runs every test: the C++ unit and end-to-end tests and the worker script's Python tests.
set -eu
cd "$(dirname "$0")/.."
export VARNOSET_PYTHON=/usr/bin/python3
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 600
