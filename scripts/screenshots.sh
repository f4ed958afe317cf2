#!/bin/sh
# Remakes the README's screenshots in docs/ from the tray program in ./build,
# building it first when needed. Every shot runs the program on a
# virtual desktop of its own, in a network namespace that has only loopback, with
# demo settings in a throwaway folder.
set -eu

SECRET=0123456789abcdef0123456789abcdef
PORT=1443
MARGIN=12
TIMEOUT=15

# The connection check's demo routes: the gateway of DC 2 and 4 at one loopback address, a
# Worker domain where nothing listens and a Cloudflare-proxied domain of one's own (names
# from tests/hosts). Direct TCP goes to Telegram's own addresses, which the namespace
# cannot reach.
CHECK_GATEWAY=127.0.0.11
CHECK_CFPROXY=127.0.0.31
CHECK_ROUTES='"dc_ip": ["2:'$CHECK_GATEWAY'", "4:'$CHECK_GATEWAY'"],
  "cfproxy": true,
  "cfproxy_user_domain": "cf1.test",
  "cfproxy_worker_domain": "w1.worker.test"'
# How the demo gateway answers each name: DC2 through the gateway, DC4 only fronted, DC1
# and DC3 through the Cloudflare-proxied domain, DC5 by no route at all.
CHECK_ANSWERS="kws2.web.telegram.org=101 kws2-1.web.telegram.org=101
    kws4.web.telegram.org=403 kws4-1.web.telegram.org=403
    fronted:kws4.web.telegram.org=101 fronted:kws4-1.web.telegram.org=101
    kws1.cf1.test=101 kws2.cf1.test=101 kws3.cf1.test=101 kws4.cf1.test=close kws5.cf1.test=403"

fail() {
    echo "screenshots: $*" >&2
    exit 1
}

# Runs COMMAND... until it succeeds; fails after $TIMEOUT seconds. $1 says what is awaited.
poll() {
    what=$1
    shift
    deadline=$(($(date +%s) + TIMEOUT))
    until "$@"; do
        [ "$1" = program_ended ] || [ -z "${pid:-}" ] || ! program_ended ||
            fail "the program ended while waiting for $what"
        [ "$(date +%s)" -lt "$deadline" ] || fail "timed out waiting for $what"
        sleep 0.1
    done
}

# --- Inside a desktop session: one shot --------------------------------------

# Sets $found to the first visible window whose name matches $1 and which is no
# tray icon (xdotool matches names regardless of case, and the icon is "quillmoor").
find_window() {
    found=""
    for id in $(xdotool search --onlyvisible --name "$1" 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" -ge 100 ] && found=$id && return 0
    done
    return 1
}

# Sets $panel_x, $panel_y, $panel_w, $panel_h once the tray host holds an icon.
panel_holds_icon() {
    eval "$(xdotool search --name '^panel$' getwindowgeometry --shell)"
    panel_x=$X panel_y=$Y panel_w=$WIDTH panel_h=$HEIGHT
    [ "$panel_w" -ge 16 ]
}

# Sets $menu_x, $menu_y, $menu_h once the program's menu is shown.
menu_shown() {
    for id in $(xdotool search --onlyvisible --classname '^quillmoor$' 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        if [ "$WIDTH" -ge 100 ] && [ "$HEIGHT" -ge 100 ]; then
            menu_x=$X menu_y=$Y menu_h=$HEIGHT
            return 0
        fi
    done
    return 1
}

# Right-clicks the tray icon near its lower edge, so that the menu, which opens at
# the pointer, leaves the icon in view.
open_menu() {
    poll "the tray icon" panel_holds_icon
    xdotool mousemove $((panel_x + panel_w / 2)) $((panel_y + panel_h - 2)) click 3
    poll "the tray menu" menu_shown
}

start_program() {
    # $1: language; $2: "first" to show the first-run window, "later" not to;
    # $3: appearance (dark when not given); $4: the settings of the routes, as JSON
    # members (no Cloudflare route when not given).
    routes=${4:-'"cfproxy": false'}
    config=$work/config
    app=$config/Quillmoor
    mkdir -p "$config"
    mkdir -m 700 "$app"
    : >"$app/.ipv6_warned"
    [ "$2" = first ] || : >"$app/.first_run_done_mtproto"
    cat >"$app/config.json" <<EOF
{
  "host": "127.0.0.1",
  "port": $PORT,
  "secret": "$SECRET",
  "language": "$1",
  "appearance": "${3:-dark}",
  "check_updates": false,
  "pool_size": 0,
  $routes
}
EOF
    XDG_CONFIG_HOME=$config "$program" >"$work/program.out" 2>&1 &
    pid=$!
}

program_ended() {
    ! kill -0 "$pid" 2>/dev/null
}

stop_program() {
    kill -TERM "$pid"
    poll "the program to exit" program_ended
    status=0
    wait "$pid" || status=$?
    pid=""
    [ "$status" -eq 0 ] || fail "the program exited with status $status"
}

# Writes a PNG without time stamps, so that an unchanged look gives an unchanged file.
# $1: the captured image; more arguments: operations on it.
save_png() {
    src=$1
    shift
    convert "$src" "$@" -strip -define png:exclude-chunks=date,time "$out"
}

capture_window() {
    sleep 0.5
    import -window "$1" "$work/raw.png"
    save_png "$work/raw.png"
}

shot_first_run() {
    # $1: language, $2: appearance (dark when not given).
    start_program "$1" first "${2:-dark}"
    poll "the first-run window" find_window '^Quillmoor$'
    window=$found
    xdotool mousemove 0 0
    capture_window "$window"
    # SIGTERM while the window is open ends the program without dealing with it.
    stop_program
}

shot_tray_menu() {
    start_program en later
    open_menu
    sleep 0.5
    import -window root "$work/raw.png"
    eval "$(xdotool getdisplaygeometry --shell)"
    left=$((menu_x < panel_x ? menu_x : panel_x))
    left=$((left > MARGIN ? left - MARGIN : 0))
    bottom=$((menu_y + menu_h > panel_y + panel_h ? menu_y + menu_h : panel_y + panel_h))
    bottom=$((bottom + MARGIN < HEIGHT ? bottom + MARGIN : HEIGHT))
    save_png "$work/raw.png" -crop "$((WIDTH - left))x${bottom}+${left}+0" +repage
    xdotool key Escape
    stop_program
}

shot_qr_window() {
    start_program en later
    open_menu
    # The third item, "Show QR code…".
    xdotool key Down Down Down Return
    poll "the QR window" find_window '^Proxy link as a QR code$'
    xdotool mousemove 0 0
    capture_window "$found"
    stop_program
}

shot_settings() {
    # $1: language, $2: appearance, $3: "bottom" to scroll the body to its end.
    start_program "$1" later "$2"
    open_menu
    # The sixth item, "Settings…".
    xdotool key Down Down Down Down Down Down Return
    poll "the settings window" find_window '^(Quillmoor settings|Настройки Quillmoor)$'
    if [ "${3:-}" = bottom ]; then
        xdotool mousemove --window "$found" 240 300 click --repeat 200 --delay 5 5
    fi
    xdotool mousemove 0 0
    capture_window "$found"
    stop_program
}

# --- The connection check, against the demo gateway ---------------------------

gateway_ready() {
    [ -e "$work/ca.pem" ] && return 0
    kill -0 "$gateway_pid" 2>/dev/null || fail "the demo gateway ended: $(cat "$work/gateway.out")"
    return 1
}

start_demo_gateway() {
    # shellcheck disable=SC2086 # one rule a word
    "$demo_gateway" "$work/ca.pem" "$CHECK_GATEWAY,$CHECK_CFPROXY" $CHECK_ANSWERS \
        >"$work/gateway.out" 2>&1 &
    gateway_pid=$!
    poll "the demo gateway" gateway_ready
    export SSL_CERT_FILE="$work/ca.pem"
}

stop_demo_gateway() {
    kill -TERM "$gateway_pid"
    wait "$gateway_pid" || fail "the demo gateway failed: $(cat "$work/gateway.out")"
    gateway_pid=""
}

# The check has ended once the window looks the same twice running: while the check
# runs, its progress bar moves.
window_held_still() {
    import -window "$1" "$work/later.png"
    [ -e "$work/earlier.png" ] &&
        compare -metric AE "$work/earlier.png" "$work/later.png" null: 2>/dev/null && return 0
    mv "$work/later.png" "$work/earlier.png"
    return 1
}

shot_check() {
    start_demo_gateway
    start_program "$1" later dark "$CHECK_ROUTES"
    open_menu
    # The fourth item, "Check connection…".
    xdotool key Down Down Down Down Return
    poll "the check window" find_window '^(Connection check|Проверка соединения)$'
    window=$found
    xdotool mousemove 0 0
    poll "the check to end" window_held_still "$window"
    capture_window "$window"
    stop_program
    stop_demo_gateway
}

run_shot() {
    shot=$1 work=$2 out=$3 program=$4 demo_gateway=$5
    pid="" gateway_pid=""
    trap '[ -z "$gateway_pid" ] || kill -KILL "$gateway_pid" 2>/dev/null || true
        [ -z "$pid" ] || { kill -KILL "$pid" 2>/dev/null || true; tail -n 20 "$work/program.out" >&2; }' EXIT
    # Only the virtual desktop: no user session bus (its tray would take the icon),
    # no desktop theme, no scaling.
    unset WAYLAND_DISPLAY QT_QPA_PLATFORMTHEME QT_STYLE_OVERRIDE QT_SCALE_FACTOR \
        QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING \
        XDG_CURRENT_DESKTOP DESKTOP_SESSION
    export QT_QPA_PLATFORM=xcb LANG=C.UTF-8
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
    case $shot in
        tray-menu) shot_tray_menu ;;
        first-run-*) shot_first_run $(echo "$shot" | cut -d- -f3- | tr - ' ') ;;
        qr-window) shot_qr_window ;;
        check-en) shot_check en ;;
        check-ru) shot_check ru ;;
        settings-*) shot_settings $(echo "$shot" | cut -d- -f2- | tr - ' ') ;;
        *) fail "unknown shot $shot" ;;
    esac
    trap - EXIT
}

if [ "${1:-}" = --shot ]; then
    shift
    run_shot "$@"
    exit 0
fi

# --- Outside: build, then one desktop session per shot ------------------------

cd "$(dirname "$0")/.."
root=$(pwd)
program=$root/build/linux/quillmoor
demo_gateway=$root/build/tests/desktop/check_demo_gateway

./scripts/build.sh quillmoor check_demo_gateway
# A Quillmoor_data folder beside the program would put it in portable mode, away
# from the demo settings.
[ ! -e build/linux/Quillmoor_data ] || fail "build/linux/Quillmoor_data exists; move it away first"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
SHOTS="tray-menu first-run-en first-run-ru first-run-en-light qr-window check-en check-ru settings-en-dark settings-ru-dark settings-en-light settings-ru-light settings-en-dark-bottom"
for shot in $SHOTS; do
    mkdir "$tmp/$shot"
    tests/netns-run.sh tests/desktop/desktop-session.sh "$root/scripts/screenshots.sh" \
        --shot "$shot" "$tmp/$shot" "$tmp/$shot.png" "$program" "$demo_gateway"
done
mkdir -p docs
for shot in $SHOTS; do
    mv "$tmp/$shot.png" "docs/$shot.png"
    echo "docs/$shot.png: $(identify -format '%wx%h' "docs/$shot.png")"
done
