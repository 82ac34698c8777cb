#!/usr/bin/env bash
# What a reader of the manual pages relies on beyond clean markup: the
# sections in the conventional order (mandoc's for the sections it knows,
# OPTIONS right after DESCRIPTION, the catalogue of console lines under
# DIAGNOSTICS after the options), the programs' name and version at the
# foot of each page, and in the server's page the statuses, the variables
# of the service manager and the pages of the tools it works with.
#
# usage: check-manual-sections.sh SERVER-PAGE CLIENT-PAGE "imgxfer-server VERSION"
set -euo pipefail
if [ $# -ne 3 ]; then
    echo "usage: $0 SERVER-PAGE CLIENT-PAGE \"imgxfer-server VERSION\"" >&2
    exit 2
fi
server_page="$1"
client_page="$2"
version="${3##* }"
status=0

complain() {
    echo "$*" >&2
    status=1
}

# sections PAGE: the page's section names, one a line.
sections() { sed -n 's/^\.Sh //p' "$1"; }

# section PAGE NAME: the lines of one section. Searched as a string, not
# through a pipe: under pipefail a `grep -q` that stops at its match makes
# the writer of a longer section fail with SIGPIPE.
section() {
    awk -v name="$2" '/^\.Sh / { inside = (substr($0, 5) == name); next } inside' "$1"
}

# has TEXT GREP-ARGUMENT...: true when grep finds the pattern in TEXT. Text
# is looked at whole, never piped into grep -q: under pipefail a grep that
# has found its line and quit early fails the writer still writing (SIGPIPE),
# which the pipe then reports as not found, depending only on which of the
# two processes the machine ran first.
has() {
    local text="$1"
    shift
    grep -q "$@" <<<"$text"
}

# in_order PAGE SECTION...: the sections are all there, in this order
# (other sections may stand between them), and OPTIONS follows DESCRIPTION.
in_order() {
    local page="$1" have expected
    shift
    have="$(sections "$page" | grep -xF -f <(printf '%s\n' "$@") | tr '\n' '|')"
    expected="$(printf '%s|' "$@")"
    if [ "$have" != "$expected" ]; then
        complain "$(basename "$page"): sections $(sections "$page" | tr '\n' '|'); expected in this order: $expected"
    fi
    if [ "$(sections "$page" | grep -xF -A1 DESCRIPTION | tail -n 1)" != OPTIONS ]; then
        complain "$(basename "$page"): OPTIONS does not follow DESCRIPTION"
    fi
}

in_order "$server_page" NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES DIAGNOSTICS \
    "SEE ALSO"
in_order "$client_page" NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" EXAMPLES DIAGNOSTICS "SEE ALSO"

for page in "$server_page" "$client_page"; do
    os="$(sed -n 's/^\.Os *//p' "$page")"
    if [ "$os" != "imgxfer $version" ]; then
        complain "$(basename "$page"): .Os is '$os', not 'imgxfer $version'"
    fi
    if grep -q '29 characters' "$page"; then
        complain "$(basename "$page"): the name limit is 29 bytes, not characters"
    fi
done
if ! has "$(tr '\n' ' ' <"$client_page")" 'at most 29 bytes, not characters'; then
    complain "$(basename "$client_page"): the name limit is not given as 29 bytes"
fi

# The catalogue of the server's console lines is under DIAGNOSTICS, not
# before the options.
if ! has "$(section "$server_page" DIAGNOSTICS)" -F 'Imagetransmittion ended succesfully up!' ||
        has "$(section "$server_page" DESCRIPTION)" -F 'Imagetransmittion ended succesfully up!'; then
    complain "$(basename "$server_page"): the catalogue of console lines is not under DIAGNOSTICS alone"
fi
if ! has "$(section "$client_page" DIAGNOSTICS)" -F 'Image successfully opened!'; then
    complain "$(basename "$client_page"): the console lines are not under DIAGNOSTICS"
fi

exit_status="$(section "$server_page" "EXIT STATUS" | tr '\n' ' ')"
for words in 'exits 0 after .Fl -help' 'It exits 2' 'exits 1 at start when the sockets' 'RestartPreventExitStatus=2'; do
    if [[ "$exit_status" != *"$words"* ]]; then
        complain "$(basename "$server_page"): EXIT STATUS does not say '$words'"
    fi
done
for variable in LISTEN_FDS LISTEN_PID NOTIFY_SOCKET; do
    if ! has "$(section "$server_page" ENVIRONMENT)" -w "Ev $variable"; then
        complain "$(basename "$server_page"): ENVIRONMENT does not name $variable"
    fi
done
for reference in 'haproxy 1' 'systemd.socket 5' 'systemd.service 5' 'imgxfer-client 1'; do
    if ! has "$(section "$server_page" "SEE ALSO")" "^\.Xr $reference\b"; then
        complain "$(basename "$server_page"): SEE ALSO lacks $reference"
    fi
done

if [ "$status" -eq 0 ]; then
    echo "sections in order, catalogue under DIAGNOSTICS, .Os imgxfer $version, name limit in bytes," \
         "exit statuses, environment and references of the server's page"
fi
exit "$status"
