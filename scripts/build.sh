#!/bin/sh
# Configures and builds Quillmoor into ./build (or $BUILD_DIR): the targets given, or all.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ $# -gt 0 ]; then
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target "$@"
else
    cmake --build "$BUILD_DIR" -j "$(nproc)"
fi
