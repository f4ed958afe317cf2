#!/bin/sh
# Builds everything but the benchmarks with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan) and runs the whole test suite. Any
# report, a leak at exit included, fails the test it came from; the preset sets the
# sanitizers' options for the build too, as it runs the programs it built (test
# discovery, the manual page).
set -eu
cd "$(dirname "$0")/.."
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan -j "$(nproc)"
