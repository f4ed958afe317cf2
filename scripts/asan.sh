#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# whole test suite. Any report, a leak at exit included, fails the test it came from.
set -eu
cd "$(dirname "$0")/.."
# Set for the build too: it runs the programs it built (test discovery, the manual page).
ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 detect_stack_use_after_return=1 check_initialization_order=1 strict_init_order=1"
UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
export ASAN_OPTIONS UBSAN_OPTIONS
BUILD_DIR=${BUILD_DIR:-build}-asan
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_SANITIZE=address,undefined
cmake --build "$BUILD_DIR" -j "$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)"
