#!/bin/sh
# Runs a command on a desktop of its own: a virtual X server (Xvfb) with a system
# tray host (trayer) docked at its top right corner. DISPLAY names that server for
# the command; both are stopped when it ends. Usage: desktop-session.sh COMMAND [ARG...]
set -eu

fd_file=$(mktemp)
trap 'rm -f "$fd_file"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$fd_file" ] && break
    sleep 0.05
done
[ -s "$fd_file" ] || { echo "desktop-session: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(tr -d '\n' <"$fd_file")"
export DISPLAY

trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
    --transparent false --tint 0x202020 >/dev/null 2>&1 &
tray=$!
# The tray host is ready once its panel window exists.
for _ in $(seq 100); do
    xdotool search --name '^panel$' >/dev/null 2>&1 && break
    sleep 0.05
done

status=0
"$@" || status=$?
kill "$tray" "$xvfb" 2>/dev/null || true
wait 2>/dev/null || true
exit "$status"
