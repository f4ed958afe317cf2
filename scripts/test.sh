#!/bin/sh
# Installs what the build needs, builds, and runs the whole test suite, the tray
# program's desktop tests against both its development and its packaged build.
# Every test runs in a private network namespace that has only loopback.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
ctest --preset default -j "$(nproc)"
