#!/bin/sh
# Installs what the build needs, builds the packaged program into ./build-deb (or
# $DEB_BUILD_DIR) and makes the Debian package there; prints the package's path.
set -eu
cd "$(dirname "$0")/.."
DEB_BUILD_DIR=${DEB_BUILD_DIR:-build-deb}
# Only the package's path goes to standard output.
exec 3>&1 1>&2
./scripts/install-deps.sh
# Debian's compiler and linker flags, hardening among them; no debugging data, as the
# package's programs are stripped.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --export=sh)"
# CMake reads CXXFLAGS and LDFLAGS but not CPPFLAGS.
export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake -S . -B "$DEB_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DQUILLMOOR_PACKAGED=ON -DQUILLMOOR_BUILD_TESTS=OFF
cmake --build "$DEB_BUILD_DIR" -j "$(nproc)"
rm -f "$DEB_BUILD_DIR"/*.deb
(cd "$DEB_BUILD_DIR" && cpack -G DEB)
readlink -f "$DEB_BUILD_DIR"/*.deb >&3
