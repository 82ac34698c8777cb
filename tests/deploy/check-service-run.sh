#!/usr/bin/env bash
# The installed units run as the manager would run them, without a manager:
# the port of the socket unit held by systemd-socket-activate, the options
# of the installed options file (its commented example switched on) put
# into the unit's ExecStart, and a notification socket (which
# systemd-socket-activate passes on only when told to). A real client's
# upload starts the server on the held socket; the server must report
# READY=1, store the upload, and on the unit's restart signal report
# STOPPING=1 and end with status 0. Before that, a typo in the options
# file must end the server with a status the unit does not restart for,
# after one line that points at --help.
#
# usage: check-service-run.sh ROOT UNIT-PATH   (UNIT-PATH inside ROOT)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
enter_private_network "$@"
if [ $# -ne 2 ]; then
    echo "usage: $0 ROOT UNIT-PATH" >&2
    exit 2
fi
root="$1"
unit="$root$2"
socket_unit="${unit%.service}.socket"
for tool in systemd-socket-activate socat; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (scripts/run-tests.sh installs it)" >&2
        exit 1
    fi
done

setting() { sed -n "s/^$1=//p" "$2"; }
exec_start="$(setting ExecStart "$unit")"
options_file="$(setting EnvironmentFile "$unit")"
options_file="$root${options_file#-}"
listen="$(setting ListenStream "$socket_unit")"
restart_signal="$(setting RestartKillSignal "$unit")"
if [ -z "$exec_start" ] || [ ! -s "$options_file" ] || [ -z "$listen" ] || [ -z "$restart_signal" ]; then
    echo "ExecStart, EnvironmentFile, ListenStream or RestartKillSignal missing in the units" >&2
    exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

# The operator's options: the installed example, switched on. The manager
# reads the file as assignments, so the shell can too.
sed -n 's/^#\(IMGXFER_OPTIONS=.*\)/\1/p' "$options_file" >"$work/options"
grep -q . "$work/options" || { echo "$options_file has no example of IMGXFER_OPTIONS" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/options"
echo "options: $IMGXFER_OPTIONS"
# ExecStart with the variable put in as the manager does: split into words.
# shellcheck disable=SC2206
command=(${exec_start//\$IMGXFER_OPTIONS/$IMGXFER_OPTIONS})
command[0]="$root${command[0]}"

# A misspelt option: the manager would restart a failed server every
# RestartSec for ever, unless its status is one it is told to leave alone.
prevented="$(setting RestartPreventExitStatus "$unit")"
typo_status=0
(cd "$work" && exec "${command[@]}" --max-conections=5) >"$work/typo.out" 2>"$work/typo.err" </dev/null ||
    typo_status=$?
if [ "$typo_status" -eq 0 ] || ! grep -qw -- "$typo_status" <<<"$prevented"; then
    echo "a misspelt option ended the server with status $typo_status; the unit restarts all but '$prevented'" >&2
    exit 1
fi
if [ -s "$work/typo.out" ] || [ "$(wc -l <"$work/typo.err")" -ne 1 ] ||
        ! grep -q -- "--max-conections=5.*--help" "$work/typo.err"; then
    echo "a misspelt option should print one line naming it and --help; it printed:" >&2
    cat "$work/typo.out" "$work/typo.err" >&2
    exit 1
fi
echo "a misspelt option: status $typo_status (RestartPreventExitStatus=$prevented), one line: $(cat "$work/typo.err")"

mkdir "$work/store" "$work/client"
socat -u "UNIX-RECV:$work/notify" "OPEN:$work/notes,creat,append" &
pids+=($!)
for _ in $(seq 50); do
    [ -S "$work/notify" ] && break
    sleep 0.1
done
(cd "$work/store" && exec systemd-socket-activate -l "$listen" -E NOTIFY_SOCKET="$work/notify" "${command[@]}") \
    >"$work/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_text "$work/server.log" "Listening on" 10

head -c 200000 /dev/urandom >"$work/client/cat.jpg"
(cd "$work/client" && upload "$(dirname "${command[0]}")/imgxfer-client" cat.jpg holiday "$work/client.log") || {
    cat "$work/server.log" >&2
    exit 1
}
cmp "$work/client/cat.jpg" "$work/store/holiday.jpg"
wait_for_text "$work/notes" "READY=1" 10

kill -s "${restart_signal#SIG}" "$server_pid"
wait_for_exit "$server_pid" 10
status=0
wait "$server_pid" || status=$?
if [ "$status" -ne 0 ]; then
    echo "the server ended with status $status on $restart_signal" >&2
    cat "$work/server.log" >&2
    exit 1
fi
wait_for_text "$work/notes" "READY=1STOPPING=1" 10
echo "the units' server took the held socket and its options, stored an upload, told READY=1 and STOPPING=1, and ended with 0 on $restart_signal"
