#!/usr/bin/env bash
# Every system call the server makes must pass the service unit's
# SystemCallFilter: runs the given test programs' cases under strace, one
# process per case as ctest runs them, collects the calls of the server
# processes they start, and checks each against the filter as
# systemd-analyze expands it; and every address family of the sockets they
# create must be in its RestrictAddressFamilies.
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

# Cases run side by side, like ctest -j; each bounded in time.
readonly kParallelCases=8
readonly kCaseSeconds=180

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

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

echo "tracing $case_count test cases"
export work kCaseSeconds
# shellcheck disable=SC2016 # expanded by the inner shell
nl -ba "$work/cases" | xargs -P "$kParallelCases" -L 1 bash -c '
    index="$0" program="$1" filter="$2"
    if ! timeout "$kCaseSeconds" strace -f -qq -o "$work/trace.$index" \
            "$program" --gtest_filter="$filter" >"$work/log.$index" 2>&1; then
        echo "note: traced case $filter failed; the calls its servers made are counted all the same:"
        grep -E "Failure|FAILED|Expected|Value of" "$work/log.$index" | head -n 5
    fi'
# Whether a case passes is the suite's own verdict, judged by the untraced
# run; a tracer slows every process down, which timing-sensitive cases may
# not survive. The verdict here rests only on the calls that were made.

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
# a left-over register, such as a byte count), and is left out with a note.
# A smaller unknown number is judged by the filter like any other call.
while read -r name; do
    number=$(( 16#${name#syscall_0x} ))
    if [ "$number" -ge 1024 ]; then
        cases_with_it="$(grep -l -E "^[0-9]+ +${name}\(" "$work"/trace.* 2>/dev/null |
                         sed 's/.*trace\.//' | while read -r index; do
                             sed -n "${index}p" "$work/cases" | cut -f 2
                         done | tr '\n' ' ' | sed 's/ $//')"
        echo "note: $name, a number no kernel has, left out (traced in: ${cases_with_it:-?})"
        sed -i "/^${name}\$/d" "$work/calls"
    fi
done < <(grep -E '^syscall_0x[0-9a-f]+$' "$work/calls" || true)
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
