#!/usr/bin/env bash
# Builds both programs and runs the server in the foreground until Ctrl-C.
# Uploaded images land in the directory given as the only argument, taken
# relative to where the command is started (default: uploads/ in the
# repository).
#
# usage: scripts/start-server.sh [UPLOAD-DIR] | --help
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"

readonly kPort=26386

usage() {
    cat <<EOF
usage: $0 [UPLOAD-DIR]
       $0 --help

Builds the server and the client and runs the server in the foreground
until Ctrl-C. Uploaded images are stored in UPLOAD-DIR, taken relative to
the current directory and created if missing (default: uploads/ in the
repository). Missing Debian packages are installed when run as root.
EOF
}

case "${1:-}" in
--help | -h)
    usage
    exit 0
    ;;
-*)
    # A directory whose name begins with "-" is named ./-dir.
    usage >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
    usage >&2
    exit 2
fi
uploads="${1:-$repo/uploads}"
if [[ "$uploads" != /* ]]; then
    uploads="$PWD/$uploads"
fi

require_packages_for serve

# Why the port is taken, in words; nothing when nobody listens on it.
listener_reason() {
    if [ -n "$(ss -Htln "sport = :$kPort" 2>/dev/null)" ]; then
        echo "another server is still listening on port $kPort on this machine."
        echo "Stop it first: Ctrl-C in its terminal, 'kill PID' with the PID that"
        echo "'ss -tlnp sport = :$kPort' shows, or 'systemctl stop imgxfer-server' if it runs as a service."
    fi
}

# Connections that a stopped server closed linger in TIME_WAIT for a minute;
# they keep the port only from a server that does not set SO_REUSEADDR.
time_wait_reason() {
    if [ -n "$(ss -Htn state time-wait "sport = :$kPort" 2>/dev/null)" ]; then
        echo "connections of a server that stopped moments ago are still in TIME_WAIT on port $kPort,"
        echo "and this server does not set SO_REUSEADDR to bind over them. They go away within"
        echo "a minute; start the server again then."
    fi
}

reason="$(listener_reason)"
if [ -n "$reason" ]; then
    echo "Cannot start the server: $reason" >&2
    exit 1
fi

cd "$repo"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null

mkdir -p "$uploads"
uploads="$(cd "$uploads" && pwd)"
if command -v imgxfer-client >/dev/null; then
    client=imgxfer-client
else
    client="$repo/build/release/client"
fi
echo "Uploaded images will be stored in: $uploads"
echo "Stop the server with Ctrl-C."
echo "Connect from this machine:    $client localhost"
echo "Connect from another machine: imgxfer-client $(hostname)   (or the client built there)"
cd "$uploads"

# The server runs as a child so that a failed start can be explained. The
# script passes each stop on with the meaning it has for the server: Ctrl-C
# (SIGINT) ends the server and every session, SIGTERM and a hang-up stop
# only the listener and let the sessions in progress finish.
"$repo/build/release/server" &
server=$!
echo "Server PID (its listener): $server; 'kill $server' lets the sessions in progress finish, Ctrl-C ends them too."
signalled=0
stopped=0
trap 'signalled=1; stopped=1; kill -INT "$server" 2>/dev/null || true' INT
trap 'signalled=1; stopped=1; kill -TERM "$server" 2>/dev/null || true' TERM HUP
# A trapped signal cuts wait short, possibly before the server has gone; the
# next wait then gives its status, or 127 once that has been collected.
status=0
while :; do
    signalled=0
    result=0
    wait "$server" || result=$?
    if [ "$result" -ne 127 ]; then
        status="$result"
    fi
    if [ "$signalled" -eq 0 ] || [ "$result" -eq 127 ]; then
        break
    fi
done
trap - INT TERM HUP
if [ "$status" -eq 1 ]; then
    # The server's own start-up message has no newline.
    echo
    reason="$(listener_reason)"
    reason="${reason:-$(time_wait_reason)}"
    echo "The server could not start: ${reason:-see its message above.}" >&2
    exit 1
fi
# Stopped by a signal: status 0 after SIGTERM, 130 after SIGINT.
if [ "$stopped" -eq 1 ] || [ "$status" -eq $(( 128 + 2 )) ] || [ "$status" -eq $(( 128 + 15 )) ]; then
    echo "Server stopped."
    exit 0
fi
exit "$status"
