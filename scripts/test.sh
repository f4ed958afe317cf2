#!/bin/sh
# Installs what the build needs, builds, and runs the whole test suite.
# Every test runs in a private network namespace that has only loopback.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)")

# The single-instance lock counts only in the packaged program, so the tray
# program's desktop tests run once more against a packaged build.
PACKAGED_DIR=$BUILD_DIR-packaged
cmake -S . -B "$PACKAGED_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_PACKAGED=ON
cmake --build "$PACKAGED_DIR" -j "$(nproc)" --target tray_process_tests
cd "$PACKAGED_DIR"
ctest --output-on-failure -j "$(nproc)" -R '^tray_process_tests\.'
