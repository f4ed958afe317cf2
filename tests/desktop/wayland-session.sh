#!/bin/sh
# Runs a command on a Wayland desktop of its own: sway drawing a screen in memory,
# with waybar along its top edge, whose tray module is the StatusNotifierItem host,
# all on a session bus of their own. WAYLAND_DISPLAY, XDG_RUNTIME_DIR and
# DBUS_SESSION_BUS_ADDRESS name them for the command; all are stopped when it ends.
# Usage: wayland-session.sh COMMAND [ARG...]
#
# sway refuses to start where it could make itself root again, as it can when run
# by root, in a test's namespace too. So the desktop and the command run as uid
# 1000 of a user namespace of their own, mapped onto the caller's user and holding
# no other: no way back to root, no system user needed. Where no such namespace can
# be made, the command runs alone with WAYLAND_SESSION_UNAVAILABLE saying why.
set -eu

here=$(dirname "$(readlink -f "$0")")
# shellcheck source=tests/desktop/session-lib.sh
. "$here/session-lib.sh"

if [ "${1:-}" != --inside ]; then
    if ! refusal=$(unshare --map-user=1000 --map-group=1000 true 2>&1); then
        WAYLAND_SESSION_UNAVAILABLE="no user namespace for an unprivileged compositor: $refusal" \
            exec "$@"
    fi
    exec unshare --map-user=1000 --map-group=1000 -- dbus-run-session -- "$0" --inside "$@"
fi
shift

runtime=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$runtime" "$log"' EXIT
export XDG_RUNTIME_DIR="$runtime"
# Nothing on this desktop reaches the caller's displays, and GTK (waybar) starts
# no accessibility bus.
unset DISPLAY WAYLAND_DISPLAY
export NO_AT_BRIDGE=1

# Sets WAYLAND_DISPLAY once sway's socket is there.
wayland_socket() {
    for socket in "$runtime"/wayland-*; do
        [ -S "$socket" ] || continue
        WAYLAND_DISPLAY=$(basename "$socket")
        return 0
    done
    return 1
}

tray_host_registered() {
    busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null | grep -qx 'b true'
}

# No screen, no GPU, no input devices.
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    sway -c "$here/sway.config" >>"$log" 2>&1 &
sway=$!
await "$sway" wayland_socket || session_failed "sway did not start" "$log" "$sway"
export WAYLAND_DISPLAY

waybar -c "$here/waybar.json" -s "$here/waybar.css" >>"$log" 2>&1 &
waybar=$!
await "$waybar" tray_host_registered ||
    session_failed "waybar's tray did not register as the StatusNotifierItem host" "$log" "$waybar $sway"

run_then_stop "$waybar $sway" "$@"
