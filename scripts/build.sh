#!/bin/sh
# Configures and builds Quillmoor into ./build (the "default" preset): the targets
# given, or all.
set -eu
cd "$(dirname "$0")/.."
cmake --preset default
if [ $# -gt 0 ]; then
    cmake --build --preset default -j "$(nproc)" --target "$@"
else
    cmake --build --preset default -j "$(nproc)"
fi
