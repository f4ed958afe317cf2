#!/bin/sh
# Installs the Debian 12 packages Quillmoor builds and tests with. Safe to run again.
set -eu

PACKAGES="
  build-essential cmake ninja-build pkg-config
  libasio-dev libssl-dev openssl ca-certificates libcurl4-openssl-dev
  libcli11-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  qt6-base-dev libqrencode-dev xdg-utils fonts-dejavu-core
  googletest libgtest-dev
  clang libclang-rt-14-dev llvm clang-tidy clang-format
  iproute2 util-linux socat
  xvfb trayer xdotool x11-utils xclip imagemagick
  sway waybar grim qt6-wayland dbus-daemon
  help2man systemd lintian desktop-file-utils man-db
"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# shellcheck disable=SC2086
$SUDO apt-get install -y --no-install-recommends $missing
