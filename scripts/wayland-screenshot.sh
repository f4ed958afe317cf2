#!/bin/sh
# Remakes docs/tray-wayland.png, the tray icon in waybar's tray, with the Wayland
# desktop test (tests/desktop/wayland_tray_test.cpp), building it first when needed.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh wayland_tray_tests
QUILLMOOR_WAYLAND_SHOT="$(pwd)/docs/tray-wayland.png" \
    ctest --preset default -R '^wayland_tray_tests\.' --no-tests=error
echo "docs/tray-wayland.png: $(identify -format '%wx%h' docs/tray-wayland.png)"
