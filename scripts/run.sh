#!/bin/sh
# Installs what the build needs, builds, and starts the proxy; extra arguments go to it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh quillmoor-proxy
exec build/proxy/quillmoor-proxy "$@"
