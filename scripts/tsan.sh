#!/bin/sh
# Builds the tests that cross threads with ThreadSanitizer (in build-tsan) and runs
# them: engine control and restarts, the domain refresh, the update check, the
# tray's window service. Any report fails.
set -eu
cd "$(dirname "$0")/.."
cmake --preset tsan
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan -j "$(nproc)"
