#!/bin/sh
# Runs a command on a desktop of its own: a virtual X server (Xvfb) with a system
# tray host (trayer) docked at its top right corner. DISPLAY names that server for
# the command; both are stopped when it ends. Usage: desktop-session.sh COMMAND [ARG...]
set -eu

fd_file=$(mktemp)
xvfb_log=$(mktemp)
trap 'rm -f "$fd_file" "$xvfb_log"' EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$fd_file" >"$xvfb_log" 2>&1 &
xvfb=$!
# A loaded machine can take seconds to start it; wait while it lives, up to a minute.
for _ in $(seq 1200); do
    [ -s "$fd_file" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
done
if [ ! -s "$fd_file" ]; then
    echo "desktop-session: Xvfb did not start" >&2
    cat "$xvfb_log" >&2
    kill "$xvfb" 2>/dev/null || true
    exit 1
fi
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
