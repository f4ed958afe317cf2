#!/bin/sh
# Checks the Debian package: lintian, an install into a fresh root, its programs run
# from that root, its service unit, desktop entry and manual page, and a removal that
# leaves nothing behind. Runs itself in a private network namespace with only loopback.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
here=$(dirname "$(readlink -f "$0")")
if [ -z "${QUILLMOOR_IN_NETNS:-}" ]; then
    exec "$here/../netns-run.sh" env QUILLMOOR_IN_NETNS=1 "$here/deb-install-test.sh" \
        "$(readlink -f "$1")"
fi
deb=$1

work=$(mktemp -d)
tray=
cleanup() {
    [ -z "$tray" ] || kill -KILL "$tray" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
check() {
    what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}
# Waits for a condition, a bounded number of times, so a hung program fails the test.
eventually() {
    tries=300
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.2
    done
}
not() { ! "$@"; }
contains() { printf '%s\n' "$1" | grep -Eq -- "$2"; }
listening() { [ -n "$(ss -Hltn "sport = :$1")" ]; }
# Runs a checking tool that may exit 0 on what it only warns about: a warning fails too.
quiet() {
    "$@" >"$work/said" 2>&1 && test ! -s "$work/said"
    quiet_status=$?
    cat "$work/said"
    return "$quiet_status"
}

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() { dpkg --root="$root" --log=/dev/null "$@"; }

echo "== lintian"
check "lintian reports no errors" lintian --fail-on error --display-info "$deb"

echo "== package metadata"
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
check "depends on xdg-utils" contains "$depends" "(^|, )xdg-utils(,|$)"
check "depends on the Qt runtime library" contains "$depends" "(^|, )libqt6widgets6[ ,]"
check "depends on no -dev package" not contains "$depends" "-dev[ ,]|-dev$"
version=$(dpkg-deb --field "$deb" Version)

echo "== install into a fresh root"
check "dpkg installs the package" dpkg_root --force-depends -i "$deb"
bin=$root/usr/bin
share=$root/usr/share
for file in "$bin/quillmoor" "$bin/quillmoor-proxy"; do
    check "$file is an executable" test -x "$file"
done
# Where the tray program looks: its catalogs in ../share/quillmoor/ui/i18n beside its
# own folder, its icons two folders above the catalogs.
catalogs=$bin/../share/quillmoor/ui/i18n
for file in "$catalogs/en.json" "$catalogs/ru.json" "$catalogs/../../assets/app-icon.png" \
    "$catalogs/../../icon.ico"; do
    check "$(readlink -f "$file") is there" test -s "$file"
done
for size in 64 256; do
    check "the ${size} px theme icon is ${size}x${size}" \
        test "$(identify -format '%wx%h' "$share/icons/hicolor/${size}x${size}/apps/quillmoor.png")" \
        = "${size}x${size}"
done
env_file=$root/etc/default/quillmoor-proxy
check "the environment file is root's alone" test "$(stat -c '%a %u' "$env_file")" = "600 0"
check "the environment file is a conffile" contains \
    "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' quillmoor)" \
    "^ /etc/default/quillmoor-proxy "

echo "== the programs, run from the root"
check "quillmoor-proxy --version names it and its version" \
    test "$("$bin/quillmoor-proxy" --version)" = "quillmoor-proxy $version"
help=$("$bin/quillmoor-proxy" --help)
check "quillmoor-proxy --help shows its usage" contains "$help" "^Usage: quillmoor-proxy"

config=$work/config
mkdir -p "$config"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$work" XDG_CONFIG_HOME="$config" \
    LANG=ru_RU.UTF-8 "$bin/quillmoor" >"$work/tray.out" 2>"$work/tray.err" &
tray=$!
log=$config/Quillmoor/proxy.log
check "quillmoor runs in console mode" eventually grep -qs "running in console mode" "$log"
check "its proxy listens on port 1443" eventually listening 1443
kill -INT "$tray"
status=0
wait "$tray" || status=$?
tray=
check "quillmoor stops on SIGINT with status 0" test "$status" -eq 0
check "quillmoor found its message catalogs" \
    not grep -h "Cannot open message catalog" "$work/tray.out" "$work/tray.err" "$log"
check "quillmoor wrote nothing to the terminal" test ! -s "$work/tray.out" -a ! -s "$work/tray.err"
cat "$work/tray.err"

echo "== service unit, desktop entry, manual page"
# The unit as installed, among this system's units and with its program where it names
# it: the root's /usr/bin is laid over this system's, in a mount namespace of its own.
check "systemd-analyze verify accepts the unit" quiet unshare --mount sh -c \
    'mount -t overlay overlay -o "lowerdir=$1:/usr/bin" /usr/bin &&
     MANPATH="$2" exec systemd-analyze verify "$3"' \
    - "$bin" "$share/man" "$root/lib/systemd/system/quillmoor-proxy.service"
entry=$share/applications/quillmoor.desktop
check "desktop-file-validate accepts the desktop entry" quiet desktop-file-validate "$entry"
check "the desktop entry's program and theme icon are installed" test \
    -x "$bin/$(sed -n 's/^Exec=//p' "$entry")" -a \
    -f "$share/icons/hicolor/256x256/apps/$(sed -n 's/^Icon=//p' "$entry").png"
page=$work/page.txt
MANWIDTH=200 man -l "$share/man/man1/quillmoor-proxy.1.gz" >"$page" 2>"$work/man.err" || true
check "man renders the page without complaint" test -s "$page" -a ! -s "$work/man.err"
cat "$work/man.err"
# An option's line in --help is the option, two spaces or more, then its text; the page
# must have an entry for each option, headed by it as --help writes it, its text below.
echo "$help" | sed -En 's/^  (-.*)/\1/p' | sed -E 's/  +.*//' | sort >"$work/help-options"
awk 'heading != "" { print (/^              [^ ]/ ? "" : "(no text) ") heading }
     { heading = /^       -/ ? substr($0, 8) : "" }' "$page" | sort >"$work/page-options"
check "the manual page has an entry for each option, as --help has it" \
    cmp -s "$work/help-options" "$work/page-options"
diff "$work/help-options" "$work/page-options" || true

echo "== removal"
check "dpkg removes the package" dpkg_root -r quillmoor
check "removal keeps only the conffile" test \
    "$(cd "$root" && find . -type f ! -path './var/lib/dpkg/*')" = "./etc/default/quillmoor-proxy"
check "dpkg purges the package" dpkg_root -P quillmoor
leftovers=$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib \
    ! -path ./var/lib/dpkg ! -path './var/lib/dpkg/*')
check "nothing is left but the dpkg database" test -z "$leftovers"
echo "$leftovers"

echo "deb-install-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
