#!/bin/sh
# Runs a command in private user, network and mount namespaces: only loopback
# is up, so a test can never reach anything but 127.0.0.0/8, and the test
# names in tests/hosts resolve to loopback addresses.
hosts="$(dirname "$(readlink -f "$0")")/hosts"
exec unshare --user --map-root-user --net --mount -- \
    sh -c 'ip link set lo up && mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
