#!/usr/bin/env bash
# Restarts the image servers behind HAProxy one after another without
# refusing a client or cutting a session: each server in turn is drained
# through the balancer's runtime API (it gets no new sessions, its open ones
# go on), restarted once its sessions have ended or a bounded wait has
# passed, made ready again, and the next one is taken only once the
# balancer's health check finds this one up.
#
# usage: rolling-restart.sh [--socket PATH] [--backend NAME] [--drain-wait SECONDS]
#                           [--up-wait SECONDS] -- COMMAND [ARGUMENT]...
#
# COMMAND is run once for each server, with the server's name and address
# (as in haproxy.cfg) appended, and must restart the server there, e.g.
#
#   rolling-restart.sh -- sh -c 'ssh "root@$2" systemctl restart imgxfer-server' restart
#
# Run it on the balancer host as a user that may use the stats socket
# (root, or a member of the haproxy group); it needs socat. Exit status 0
# when every server was restarted and is up again; 1 when a restart failed
# or a server did not come back, which stops it before the next server is
# taken out; 2 on a wrong command line.
set -euo pipefail

socket=/run/haproxy/admin.sock
backend=image_servers
# Sessions left after this long go on across the restart all the same (the
# service keeps them, see imgxfer-server.service); 300 s is the server's
# idle time-out.
drain_wait=300
# Two good health checks, 2 s apart, bring a server back.
up_wait=60

usage() {
    echo "usage: $0 [--socket PATH] [--backend NAME] [--drain-wait SECONDS] [--up-wait SECONDS] -- COMMAND [ARGUMENT]..." >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --socket) socket="${2:?}"; shift 2 ;;
    --backend) backend="${2:?}"; shift 2 ;;
    --drain-wait) drain_wait="${2:?}"; shift 2 ;;
    --up-wait) up_wait="${2:?}"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
    esac
done
if [ $# -eq 0 ] || ! [[ "$drain_wait" =~ ^[0-9]+$ && "$up_wait" =~ ^[0-9]+$ ]]; then
    usage
fi
if ! command -v socat >/dev/null; then
    echo "rolling-restart: socat is missing (apt-get install socat)" >&2
    exit 1
fi

# ask COMMAND: one command on the runtime API, its answer on stdout.
ask() {
    echo "$1" | socat -t 5 stdio "UNIX-CONNECT:$socket"
}

# field SERVER NAME: a column of the server's line in "show stat".
field() {
    ask "show stat" | awk -F, -v backend="$backend" -v server="$1" -v name="$2" '
        NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) column[$i] = i; next }
        $1 == backend && $2 == server { print $(column[name]); exit }'
}

# The backend's servers: "name address" per line, in the configuration's
# order.
servers="$(ask "show stat" | awk -F, -v backend="$backend" '
    NR == 1 { sub(/^# /, ""); for (i = 1; i <= NF; i++) column[$i] = i; next }
    $1 == backend && $2 != "BACKEND" && $2 != "FRONTEND" { print $2, $(column["addr"]) }')"
if [ -z "$servers" ]; then
    echo "rolling-restart: no servers in backend $backend on $socket" >&2
    exit 1
fi

# set_state SERVER STATE: drain or ready.
set_state() {
    local answer
    answer="$(ask "set server $backend/$1 state $2")"
    if [ -n "$answer" ]; then
        echo "rolling-restart: set server $backend/$1 state $2: $answer" >&2
        return 1
    fi
}

# wait_until SECONDS TEST...: true once TEST succeeds, checked twice a second.
wait_until() {
    local tries=$(( $1 * 2 ))
    shift
    while ! "$@"; do
        if [ "$tries" -le 0 ]; then
            return 1
        fi
        tries=$(( tries - 1 ))
        sleep 0.5
    done
}

no_sessions() { [ "$(field "$1" scur)" = 0 ]; }
is_up() { [ "$(field "$1" status)" = UP ]; }

while read -r name address; do
    echo "rolling-restart: $name ($address): draining"
    set_state "$name" drain
    if wait_until "$drain_wait" no_sessions "$name"; then
        echo "rolling-restart: $name: no sessions left"
    else
        echo "rolling-restart: $name: $(field "$name" scur) sessions still open after ${drain_wait}s; they go on across the restart"
    fi
    status=0
    "$@" "$name" "$address" </dev/null || status=$?
    set_state "$name" ready
    if [ "$status" -ne 0 ]; then
        echo "rolling-restart: restarting $name failed (status $status); stopped before the next server" >&2
        exit 1
    fi
    if ! wait_until "$up_wait" is_up "$name"; then
        echo "rolling-restart: $name is not up ${up_wait}s after its restart ($(field "$name" status));" \
             "stopped before the next server" >&2
        exit 1
    fi
    echo "rolling-restart: $name: restarted and up"
done <<<"$servers"
echo "rolling-restart: every server of $backend restarted"
