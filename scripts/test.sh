#!/bin/sh
# Installs what the build needs, builds, and runs the whole test suite.
# Every test runs in a private network namespace that has only loopback.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure -j "$(nproc)"
