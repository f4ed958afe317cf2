#!/bin/sh
# Runs a command on a desktop of its own: a virtual X server (Xvfb) with a system
# tray host (trayer) docked at its top right corner. DISPLAY names that server for
# the command; both are stopped when it ends. Usage: desktop-session.sh COMMAND [ARG...]
set -eu

# shellcheck source=tests/desktop/session-lib.sh
. "$(dirname "$(readlink -f "$0")")/session-lib.sh"

fd_file=$(mktemp)
log=$(mktemp)
trap 'rm -f "$fd_file" "$log"' EXIT

# The tray host is ready once its panel window exists.
panel_shown() {
    xdotool search --name '^panel$' >/dev/null 2>&1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" >"$log" 2>&1 &
xvfb=$!
await "$xvfb" test -s "$fd_file" || session_failed "Xvfb did not start" "$log" "$xvfb"
DISPLAY=":$(tr -d '\n' <"$fd_file")"
export DISPLAY

trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x202020 >>"$log" 2>&1 &
tray=$!
await "$tray" panel_shown || session_failed "trayer did not show its panel" "$log" "$tray $xvfb"

run_then_stop "$tray $xvfb" "$@"
