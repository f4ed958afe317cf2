#!/bin/sh
# Runs a command in a private user and network namespace where only loopback
# is up, so a test can never reach anything but 127.0.0.0/8.
exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
