# shellcheck shell=sh
# Shared by the desktop session scripts: waiting for their servers, running the
# command, stopping them.

# Runs COMMAND until it succeeds while process PID lives: a loaded machine can take
# seconds to start a server, so for up to a minute. Fails when PID ends or time is up.
# Usage: await PID COMMAND [ARG...]
await() {
    server=$1
    shift
    for _ in $(seq 1200); do
        "$@" && return 0
        kill -0 "$server" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Says what did not start with its LOG, stops the PIDS and fails.
# Usage: session_failed WHAT LOG PIDS
session_failed() {
    echo "$(basename "$0"): $1" >&2
    cat "$2" >&2
    # shellcheck disable=SC2086
    kill $3 2>/dev/null || true
    exit 1
}

# Runs COMMAND, stops the PIDS and returns COMMAND's status.
# Usage: run_then_stop PIDS COMMAND [ARG...]
run_then_stop() {
    servers=$1
    shift
    status=0
    "$@" || status=$?
    # shellcheck disable=SC2086
    kill $servers 2>/dev/null || true
    wait 2>/dev/null || true
    return "$status"
}
