# shellcheck shell=bash
# Shared by the deployment checks: bounded waits, a private network, and an
# upload driven through the real client's console. Sourced, not run.

readonly kServiceReady="server: waiting for connections..."
# Skipped tests exit with this status (SKIP_RETURN_CODE in CMake).
readonly kSkip=77

# Runs the calling script again inside a network namespace of its own with
# loopback up, so the server's fixed port is free and no traffic leaves it.
# Skips the test where no namespace can be made.
enter_private_network() {
    if [ -n "${DEPLOY_CHECK_IN_NAMESPACE:-}" ]; then
        ip link set lo up
        return 0
    fi
    if ! unshare -rn true 2>/dev/null; then
        echo "SKIP: needs a network namespace of its own (root or user namespaces)" >&2
        exit "$kSkip"
    fi
    DEPLOY_CHECK_IN_NAMESPACE=1 exec unshare -rn "$BASH" "$0" "$@"
}

# wait_for_text FILE TEXT SECONDS: true once FILE holds TEXT.
wait_for_text() {
    local file="$1" text="$2" tries=$(( $3 * 10 ))
    while [ "$tries" -gt 0 ]; do
        if grep -qF -- "$text" "$file" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
        tries=$(( tries - 1 ))
    done
    echo "gave up waiting for '$text' in $file; it holds:" >&2
    cat "$file" >&2 || true
    return 1
}

# wait_for_exit PID SECONDS: true once the process has ended.
wait_for_exit() {
    local pid="$1" tries=$(( $2 * 10 ))
    while [ "$tries" -gt 0 ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
        tries=$(( tries - 1 ))
    done
    echo "process $pid still runs" >&2
    return 1
}

# start_server SERVER DIR LOG: starts the program in DIR and waits until it
# listens; its PID is left in $server_pid.
start_server() {
    local program="$1" dir="$2" log="$3"
    (cd "$dir" && exec "$program") >"$log" 2>&1 &
    # shellcheck disable=SC2034 # for the caller
    server_pid=$!
    wait_for_text "$log" "$kServiceReady" 10
}

# upload CLIENT FILE NAME LOG: uploads FILE (a name with a 3-letter extension
# in the current directory) to the server on localhost under NAME, typing
# each console line only once the client has asked for it, and quits. True
# when the client reports the stored file and ends with status 1 (quit).
upload() {
    local client="$1" file="$2" name="$3" log="$4" fifo status=0
    fifo="$(mktemp -u)"
    mkfifo "$fifo"
    "$client" localhost <"$fifo" >"$log" 2>&1 &
    local pid=$!
    exec {console}>"$fifo"
    rm -f "$fifo"
    local ok=1
    if wait_for_text "$log" "close client and server" 10; then
        echo "image $file" >&"$console"
        if wait_for_text "$log" "Enter name: " 10; then
            echo "$name" >&"$console"
            if wait_for_text "$log" "Image transmittion ended up successfully!" 20; then
                echo "quit" >&"$console"
                ok=0
            fi
        fi
    fi
    exec {console}>&-
    if ! wait_for_exit "$pid" 10; then
        kill -KILL "$pid" 2>/dev/null || true
        ok=1
    fi
    wait "$pid" || status=$?
    if [ "$ok" -eq 0 ] && [ "$status" -ne 1 ]; then
        echo "the client ended with status $status after quit" >&2
        ok=1
    fi
    return "$ok"
}
