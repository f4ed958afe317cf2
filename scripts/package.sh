#!/bin/sh
# Installs what the build needs, builds the packaged program into ./build-deb (the
# "deb" preset) and makes the Debian package there; prints the package's path.
set -eu
cd "$(dirname "$0")/.."
# Only the package's path goes to standard output.
exec 3>&1 1>&2
./scripts/install-deps.sh
# Debian's compiler and linker flags, hardening among them; no debugging data, as the
# package's programs are stripped.
# Not with warnings as errors: at -O3 with these flags GCC 12 reports bounds it cannot
# know inside libstdc++'s std::string; the other trees build the same sources with them.
export QUILLMOOR_WERROR=OFF
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --export=sh)"
# CMake reads CXXFLAGS and LDFLAGS but not CPPFLAGS.
export CXXFLAGS="$CXXFLAGS $CPPFLAGS"
cmake --preset deb
cmake --build --preset deb -j "$(nproc)"
rm -f build-deb/*.deb
(cd build-deb && cpack -G DEB)
readlink -f build-deb/*.deb >&3
