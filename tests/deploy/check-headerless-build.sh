#!/usr/bin/env bash
# A machine without libsystemd-dev builds both programs: a scratch build of
# the sources, configured and compiled (warnings as errors) while
# systemd/sd-daemon.h is hidden by an empty directory mounted over the
# systemd headers in a mount namespace of its own. The configure step must
# say that the server goes without socket activation and readiness; the
# client must work, and the server must refuse sockets a service manager
# passes (it has no way to take them) instead of serving without them. The
# server runs in a network namespace of its own, so it can reach nothing.
#
# usage: check-headerless-build.sh SOURCE-DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
if [ $# -ne 1 ]; then
    echo "usage: $0 SOURCE-DIR" >&2
    exit 2
fi
source_dir="$(cd "$1" && pwd)"
readonly kHeader=/usr/include/systemd/sd-daemon.h
# A shared machine: the scratch build takes at most this many cores.
readonly kJobs=4

if [ -z "${HEADERLESS_IN_NAMESPACE:-}" ]; then
    flags=(-m -n)
    if [ "$(id -u)" -ne 0 ]; then
        flags=(-r "${flags[@]}")
    fi
    if ! unshare "${flags[@]}" true 2>/dev/null; then
        echo "SKIP: hiding the header needs a mount namespace: root, or user namespaces" >&2
        exit "$kSkip"
    fi
    HEADERLESS_IN_NAMESPACE=1 exec unshare "${flags[@]}" "$BASH" "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ -d "$(dirname "$kHeader")" ]; then
    mkdir "$work/empty"
    mount --bind "$work/empty" "$(dirname "$kHeader")"
fi
if [ -e "$kHeader" ]; then
    echo "$kHeader is still visible" >&2
    exit 1
fi

build="$work/build"
if ! cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIT_WARNINGS_AS_ERRORS=ON \
        -DBUILD_TESTING=OFF -DIT_BUILD_BENCH=OFF >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    echo "configuring without $kHeader failed" >&2
    exit 1
fi
# CMake wraps its warnings; the words are looked for across lines, in the
# text as a whole: grep -q at the end of a pipe may quit before tr has
# written the rest, and pipefail would take tr's SIGPIPE for a miss.
if ! grep -q "built without socket activation and readiness" <<<"$(tr -s ' \n' '  ' <"$work/configure.log")"; then
    cat "$work/configure.log" >&2
    echo "the configure step did not say that the server goes without socket activation" >&2
    exit 1
fi
echo "configured without $kHeader: the configure step says the server goes without socket activation"
for program in client server; do
    if ! cmake --build "$build" --target "$program" -j "$kJobs" >"$work/$program.log" 2>&1; then
        tail -n 40 "$work/$program.log" >&2
        echo "the $program does not build without $kHeader" >&2
        exit 1
    fi
    echo "built the $program"
done

# Both programs run: each answers --version.
for program in client server; do
    if ! "$build/$program" --version >"$work/version" 2>&1 </dev/null || ! grep -q ' [0-9]' "$work/version"; then
        cat "$work/version" >&2
        echo "the header-less $program does not answer --version" >&2
        exit 1
    fi
done

# Sockets passed by a manager: refused at once, with a line that says why.
ip link set lo up
mkdir "$work/store"
status=0
# shellcheck disable=SC2016 # the inner shell's own process id
(cd "$work/store" && LISTEN_FDS=1 exec timeout 10 sh -c 'LISTEN_PID=$$ exec "$0"' "$build/server") \
    >"$work/passed.out" 2>"$work/passed.err" </dev/null || status=$?
if [ "$status" -ne 1 ] || ! grep -q "built without socket activation" "$work/passed.err"; then
    cat "$work/passed.out" "$work/passed.err" >&2
    echo "with sockets passed, the header-less server ended with status $status, not 1 and its reason" >&2
    exit 1
fi
echo "sockets passed by a manager: refused, $(cat "$work/passed.err")"

# Started by hand it serves, a notification socket or not.
server_pid=
trap 'if [ -n "$server_pid" ]; then kill -KILL "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
export NOTIFY_SOCKET="$work/nobody-listens"
start_server "$build/server" "$work/store" "$work/server.log"
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 10
status=0
wait "$server_pid" || status=$?
server_pid=
if [ "$status" -ne 0 ]; then
    cat "$work/server.log" >&2
    echo "the header-less server ended with status $status on SIGTERM" >&2
    exit 1
fi
echo "started by hand: served, and ended with 0 on SIGTERM"
