#!/usr/bin/env bash
# Every system call the server makes must pass the service unit's
# SystemCallFilter: runs the given test programs' cases under strace, one
# process per case as ctest runs them, collects the calls of the server
# processes they start, and checks each against the filter as
# systemd-analyze expands it; and every address family of the sockets they
# create must be in its RestrictAddressFamilies. It says how far it has come
# as it goes, and at the end which cases took longest.
#
# usage: check-syscall-filter.sh [--skip SUITE.CASE]... UNIT SERVER TEST-PROGRAM...
# A skipped case is one that cannot run under a tracer (for example one that
# watches for the stopped state, which a traced process shows differently).
set -euo pipefail

skipped=()
while [ "${1:-}" = --skip ]; do
    skipped+=("$2")
    shift 2
done
if [ $# -lt 3 ]; then
    echo "usage: $0 [--skip SUITE.CASE]... UNIT SERVER TEST-PROGRAM..." >&2
    exit 2
fi
unit="$1"
server="$2"
shift 2
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for tool in strace systemd-analyze; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is missing (scripts/run-tests.sh installs it)" >&2
        exit 1
    fi
done

# Cases run side by side, like ctest -j; each bounded in time. They spend
# nearly all their time waiting (on time-outs, on each other), not on a
# core, so more of them run at once than the test reserves processors for.
# Without network namespaces of their own the servers share one loopback
# and its fixed port, and the cases run one at a time.
kParallelCases=16
if ! unshare -rn true 2>/dev/null; then
    kParallelCases=1
fi
readonly kParallelCases
# A progress line this often while the cases run.
readonly kProgressSeconds=15
readonly kCaseSeconds=180

work="$(mktemp -d)"
tracer=
# Should this script end early, the cases it started end with it: each one
# runs under timeout, which heads a process group of its own.
cleanup() {
    local pid_file
    if [ -n "$tracer" ]; then
        kill -TERM "$tracer" 2>/dev/null || true
    fi
    for pid_file in "$work"/pid.*; do
        if [ -e "$pid_file" ]; then
            kill -TERM -- "-$(cat "$pid_file")" 2>/dev/null || true
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

# gtest lists "Suite." lines and indented "  Case  # comment" lines.
: >"$work/cases"
for program in "$@"; do
    "$program" --gtest_list_tests | awk -v program="$program" -v skipped="${skipped[*]:-}" '
        BEGIN   { n = split(skipped, names, " "); for (i = 1; i <= n; i++) skip[names[i]] = 1 }
        /^[^ ]/ { suite = $1; next }
        /^  /   { if (!((suite $1) in skip)) print program "\t" suite $1 }' >>"$work/cases"
done
case_count="$(wc -l <"$work/cases")"
if [ "$case_count" -eq 0 ]; then
    echo "no test cases found in: $*" >&2
    exit 1
fi

echo "tracing $case_count test cases, $kParallelCases at a time"
export work kCaseSeconds
# trace_case INDEX PROGRAM FILTER: one case under strace; leaves its trace,
# its log and a line "SECONDS STATUS" in done.INDEX.
# shellcheck disable=SC2016 # expanded by the inner shell
trace_case='
    index="$0" program="$1" filter="$2" status=0
    start=$SECONDS
    echo "$filter" >"$work/running.$index"
    timeout "$kCaseSeconds" strace -f -qq -o "$work/trace.$index" \
        "$program" --gtest_filter="$filter" >"$work/log.$index" 2>&1 &
    echo "$!" >"$work/pid.$index"
    wait "$!" || status=$?
    echo "$(( SECONDS - start )) $status" >"$work/done.$index"
    rm -f "$work/running.$index" "$work/pid.$index"'
nl -ba "$work/cases" | xargs -P "$kParallelCases" -L 1 bash -c "$trace_case" &
tracer=$!
# Says how far it has come, and which cases it is waiting for, until the
# last case is done; each case is bounded by kCaseSeconds, so is this.
started=$SECONDS
while kill -0 "$tracer" 2>/dev/null; do
    for _ in $(seq $(( kProgressSeconds * 10 ))); do
        kill -0 "$tracer" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$tracer" 2>/dev/null || break
    done_count="$(find "$work" -maxdepth 1 -name 'done.*' | wc -l)"
    running="$(cat "$work"/running.* 2>/dev/null | awk 'NR <= 4' | tr '\n' ' ' || true)"
    echo "traced $done_count of $case_count cases in $(( SECONDS - started )) s; running: ${running:-none}"
done
wait "$tracer"
tracer=

# Whether a case passes is the suite's own verdict, judged by the untraced
# run; a tracer slows every process down, which timing-sensitive cases may
# not survive when many run at once. A failed case may have ended before
# its servers made every call it stands for, so each is traced once more on
# its own, and the calls of both runs count; a case cut off by its time
# limit would only be cut off again, and is counted as it got.
readonly kMostRetries=10
failed_cases=()
for done_file in "$work"/done.*; do
    read -r _ case_status <"$done_file"
    if [ "$case_status" -ne 0 ] && [ "$case_status" -ne 124 ] && [ "${#failed_cases[@]}" -lt "$kMostRetries" ]; then
        failed_cases+=("${done_file##*.}")
    elif [ "$case_status" -ne 0 ]; then
        echo "note: traced case $(sed -n "${done_file##*.}p" "$work/cases" | cut -f 2) ended with status" \
             "$case_status; the calls its servers made are counted all the same"
    fi
done
for index in "${failed_cases[@]}"; do
    filter="$(sed -n "${index}p" "$work/cases" | cut -f 2)"
    echo "note: traced case $filter failed beside the others; tracing it again on its own:"
    grep -E "Failure|FAILED|Expected|Value of" "$work/log.$index" | head -n 5 || true
    mv "$work/trace.$index" "$work/trace.$index.first"
    program="$(sed -n "${index}p" "$work/cases" | cut -f 1)"
    bash -c "$trace_case" "$index" "$program" "$filter"
    read -r _ case_status <"$work/done.$index"
    if [ "$case_status" -ne 0 ]; then
        echo "note: $filter failed on its own too; the calls its servers made are counted all the same"
    fi
done
echo "traced $case_count cases in $(( SECONDS - started )) s; the slowest:"
for done_file in "$work"/done.*; do
    read -r seconds _ <"$done_file"
    echo "$seconds ${done_file##*.}"
done | sort -rn | awk 'NR <= 5' | while read -r seconds index; do
    echo "  $seconds s $(sed -n "${index}p" "$work/cases" | cut -f 2)"
done

# collect_calls: every call the traced server processes made, into
# $work/calls (and their socket families into $work/families); $servers
# says how many processes were traced.
collect_calls() {
    : >"$work/calls"
    servers=0
    for trace in "$work"/trace.*; do
        count="$(awk -v server="$server" -f "$here/server-syscalls.awk" "$trace" "$trace" \
                 2>&1 >>"$work/calls")"
        servers=$(( servers + count ))
    done
    sort -u -o "$work/calls" "$work/calls"
    sed -n 's/^family //p' "$work/calls" >"$work/families"
    sed -i '/^family /d' "$work/calls"
    # strace names a call it does not know by its number. The server makes no
    # call by number, and no kernel has numbers from 1024 on: such an entry is
    # the tracer losing step with a process under heavy load (the number is then
    # a left-over register, such as a byte count or an error code), and is left
    # out with a note. Shell arithmetic is signed: more than four hex digits is
    # such a number too, whatever sign it reads as. A smaller unknown number is
    # judged by the filter like any other call.
    while read -r name; do
        hex="${name#syscall_0x}"
        number=$(( 16#$hex ))
        if [ "${#hex}" -gt 4 ] || [ "$number" -ge 1024 ]; then
            cases_with_it="$(grep -l -E "^[0-9]+ +${name}\(" "$work"/trace.* 2>/dev/null |
                             sed 's/.*trace\.//; s/\.first$//' | sort -u | while read -r index; do
                                 sed -n "${index}p" "$work/cases" | cut -f 2
                             done | tr '\n' ' ' | sed 's/ $//')"
            echo "note: $name, a number no kernel has, left out (traced in: ${cases_with_it:-?})"
            sed -i "/^${name}\$/d" "$work/calls"
        fi
    done < <(grep -E '^syscall_0x[0-9a-f]+$' "$work/calls" || true)
}
collect_calls
if [ "$servers" -eq 0 ] || ! grep -qx 'accept4\|accept' "$work/calls"; then
    echo "no server process was traced (looked for $server)" >&2
    exit 1
fi

# The filter as systemd applies it: the first assignment lists what is
# allowed, later ones starting with "~" take calls away again.
expand() {
    local entry
    for entry in "$@"; do
        if [[ "$entry" == @* ]]; then
            # shellcheck disable=SC2046 # one word per group member
            expand $(systemd-analyze syscall-filter --no-pager "$entry" |
                     awk 'NR > 1 && $1 !~ /^#/ && NF > 0 { print $1 }')
        else
            echo "$entry"
        fi
    done
}
: >"$work/allowed"
: >"$work/denied"
while IFS= read -r value; do
    if [[ "$value" == "~"* ]]; then
        # shellcheck disable=SC2086 # a list of names
        expand ${value#"~"} >>"$work/denied"
    else
        # shellcheck disable=SC2086
        expand $value >>"$work/allowed"
    fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
sort -u -o "$work/allowed" "$work/allowed"
sort -u -o "$work/denied" "$work/denied"
comm -23 "$work/allowed" "$work/denied" >"$work/permitted"

echo "$servers server processes made $(wc -l <"$work/calls") different system calls:"
tr '\n' ' ' <"$work/calls" | fold -s -w 78
echo
blocked="$(comm -23 "$work/calls" "$work/permitted")"
# A tracer that loses step with a process under heavy load may name a call
# after a left-over register that happens to be a known call's number. A
# call the filter does not allow is believed once it comes again: each case
# whose trace holds it is traced once more on its own, in place of that
# trace, and the calls are judged again.
if [ -n "$blocked" ]; then
    suspects=()
    while read -r call; do
        for trace in $(grep -l -E "^[0-9]+ +${call}\(" "$work"/trace.* 2>/dev/null || true); do
            index="${trace##*/trace.}"
            index="${index%.first}"
            if [[ " ${suspects[*]:-} " != *" $index "* ]] && [ "${#suspects[@]}" -lt "$kMostRetries" ]; then
                suspects+=("$index")
            fi
        done
    done <<<"$blocked"
    for index in "${suspects[@]}"; do
        filter="$(sed -n "${index}p" "$work/cases" | cut -f 2)"
        echo "note: $filter made a call the filter does not allow ($(echo "$blocked" | tr '\n' ' ' | sed 's/ $//')); tracing it again on its own"
        rm -f "$work/trace.$index" "$work/trace.$index.first"
        program="$(sed -n "${index}p" "$work/cases" | cut -f 1)"
        bash -c "$trace_case" "$index" "$program" "$filter"
    done
    collect_calls
    blocked="$(comm -23 "$work/calls" "$work/permitted")"
fi
if [ -n "$blocked" ]; then
    echo "not allowed by SystemCallFilter of $unit:" >&2
    echo "$blocked" >&2
    exit 1
fi
echo "every one is allowed by the SystemCallFilter of $(basename "$unit")"

read -r -a families_allowed <<<"$(sed -n 's/^RestrictAddressFamilies=//p' "$unit" | tr '\n' ' ')"
echo "socket families used: $(tr '\n' ' ' <"$work/families")"
while read -r family; do
    if [[ " ${families_allowed[*]} " != *" $family "* ]]; then
        echo "socket family $family is not in RestrictAddressFamilies of $unit" >&2
        exit 1
    fi
done <"$work/families"
echo "every one is in RestrictAddressFamilies of $(basename "$unit")"
