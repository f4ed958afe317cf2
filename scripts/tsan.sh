#!/bin/sh
# Builds the tests that cross threads with ThreadSanitizer and runs them: engine
# control and restarts, the domain refresh, the update check, the tray's window
# service. Any report fails.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}-tsan
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMOOR_SANITIZE=thread
cmake --build "$BUILD_DIR" -j "$(nproc)" --target tray_tests integration_tests ui_tests
cd "$BUILD_DIR"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j "$(nproc)" \
    -R '^(tray_tests\.(ProxyControl|UpdateNotice|UpdateCheck|TrayLog)|integration_tests\.(DomainListTest|Routing|ProxyWithGateway)|ui_tests\.GuiThreadTest)'
