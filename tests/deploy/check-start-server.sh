#!/usr/bin/env bash
# scripts/start-server.sh as a user meets it, in a network namespace of its
# own: --help prints its usage and makes nothing, a relative upload
# directory is taken from where the user stands, the script says how to
# stop and reach the server and prints the listener's PID, a second start
# while the first listens is refused in words before anything is announced,
# Ctrl-C stops the server, and a restart right after served connections
# either works or names the lingering connections.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
enter_private_network "$@"
# Job control, so that the script started in the background does not ignore
# SIGINT as background jobs otherwise do.
set -m

readonly kPort=26386
# The first start builds the release programs, which may take a while on a
# loaded machine.
readonly kBuildSeconds=600

work="$(mktemp -d)"
script_pid=
cleanup() {
    if [ -n "$script_pid" ]; then
        kill -TERM "$script_pid" 2>/dev/null || true
        wait_for_exit "$script_pid" 10 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# start_script DIR LOG ARG: starts the script from DIR in the background.
start_script() {
    (cd "$1" && exec "$repo/scripts/start-server.sh" "$3") >"$2" 2>&1 &
    script_pid=$!
}

# Ctrl-C: the terminal's SIGINT reaches the script.
stop_script() {
    local status=0
    kill -INT "$script_pid"
    wait_for_exit "$script_pid" 10 || fail "the script did not stop the server"
    wait "$script_pid" || status=$?
    script_pid=
    [ "$status" -eq 0 ] || fail "the stopped script ended with status $status"
    [ -z "$(ss -Htln "sport = :$kPort")" ] || fail "something still listens after the stop"
}

mkdir "$work/user" "$work/client"

# --help prints the usage and makes nothing; an unknown option is refused.
(cd "$work/user" && "$repo/scripts/start-server.sh" --help) >"$work/help.log" 2>&1 ||
    fail "--help did not end with status 0"
grep -q '^usage: .*start-server.sh \[UPLOAD-DIR\]$' "$work/help.log" || fail "--help printed no usage"
help_status=0
(cd "$work/user" && "$repo/scripts/start-server.sh" --no-such-option) >/dev/null 2>&1 || help_status=$?
[ "$help_status" -eq 2 ] || fail "an unknown option ended with status $help_status, not 2"
[ -z "$(ls -A "$work/user")" ] || fail "--help or an unknown option made: $(ls -A "$work/user")"
repo_had_pics=0
if [ -e "$repo/pics" ]; then
    repo_had_pics=1
fi

echo "--- a relative upload directory"
start_script "$work/user" "$work/first.log" pics
wait_for_text "$work/first.log" "$kServiceReady" "$kBuildSeconds" || fail "the server did not start"
[ -d "$work/user/pics" ] || fail "pics was not made where the user stands"
if [ "$repo_had_pics" -eq 0 ] && [ -e "$repo/pics" ]; then
    fail "pics was made in the repository"
fi
for text in "Uploaded images will be stored in: $work/user/pics" "Ctrl-C" " localhost"; do
    grep -qF -- "$text" "$work/first.log" || fail "the script does not say '$text'"
done
# The PID it prints is the listener's, the one ss shows on the port.
printed_pid="$(sed -n 's/^Server PID (its listener): \([0-9]*\);.*/\1/p' "$work/first.log")"
[ -n "$printed_pid" ] || fail "the script does not print the listener's PID"
listening_pids="$(ss -Htlnp "sport = :$kPort" | grep -o 'pid=[0-9]*' | sort -u)"
[ "$listening_pids" = "pid=$printed_pid" ] ||
    fail "the script prints PID $printed_pid, but the port is held by: ${listening_pids:-nobody}"
echo "the printed PID $printed_pid is the listener's"
head -c 5000 /dev/urandom >"$work/client/cat.jpg"
(cd "$work/client" && upload "$repo/build/release/client" cat.jpg holiday "$work/client.log") ||
    fail "the upload failed"
cmp "$work/client/cat.jpg" "$work/user/pics/holiday.jpg" || fail "the upload is not in pics"
echo "uploads land in $work/user/pics"
# A connection that the server closes first lingers on its side in
# TIME_WAIT: quit, then close only after the server's end of stream.
exec {connection}<>"/dev/tcp/127.0.0.1/$kPort"
printf quit >&"$connection"
timeout 10 cat <&"$connection" >/dev/null || fail "the server did not close after quit"
exec {connection}>&-

echo "--- a second server while the first listens"
status=0
(cd "$work/user" && timeout "$kBuildSeconds" "$repo/scripts/start-server.sh" "$work/second") \
    >"$work/second.log" 2>&1 || status=$?
cat "$work/second.log"
[ "$status" -ne 0 ] || fail "the second start did not fail"
grep -qF "another server is still listening on port $kPort" "$work/second.log" ||
    fail "the refusal does not say why"
if grep -qF "Uploaded images will be stored in" "$work/second.log" || [ -e "$work/second" ]; then
    fail "the refused start announced or made its upload directory"
fi

echo "--- stop, then start again at once"
stop_script
grep -qF "Server stopped." "$work/first.log" || fail "the stop is not reported"
[ -n "$(ss -Htn state time-wait "sport = :$kPort")" ] ||
    fail "no connection lingers in TIME_WAIT, so the restart below proves nothing"
start_script "$work/user" "$work/third.log" pics
for _ in $(seq 100); do
    if grep -qF "$kServiceReady" "$work/third.log" || ! kill -0 "$script_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if grep -qF "$kServiceReady" "$work/third.log"; then
    echo "the server restarted over connections in TIME_WAIT"
    stop_script
else
    wait_for_exit "$script_pid" 10 || fail "the restart neither listens nor ends"
    status=0
    wait "$script_pid" || status=$?
    script_pid=
    cat "$work/third.log"
    [ "$status" -ne 0 ] || fail "the failed restart ended with status 0"
    grep -qF "TIME_WAIT" "$work/third.log" || fail "the failed restart does not name TIME_WAIT"
    echo "the restart failed and says that connections linger in TIME_WAIT"
fi
