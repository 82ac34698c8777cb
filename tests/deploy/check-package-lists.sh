#!/usr/bin/env bash
# The Debian packages of the set-up are listed once, in scripts/packages.sh:
# every set-up script asks for one of its purposes instead of naming
# packages of its own, and the README names every package of every purpose
# (the client's in its client-only section, the others in the set-up
# section), so that an operator who installs by hand misses none.
#
# usage: check-package-lists.sh REPOSITORY
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 REPOSITORY" >&2
    exit 2
fi
repo="$1"
# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"
status=0

# section TITLE: the README's lines from "## TITLE" up to the next section.
section() {
    awk -v title="## $1" '$0 == title { inside = 1; next } /^## / { inside = 0 } inside' "$repo/README.md"
}
setup="$(section "Set-up on a fresh Debian machine")"
client_only="$(section "A client-only machine")"
if [ -z "$setup" ] || [ -z "$client_only" ]; then
    echo "the README lacks its set-up or client-only section" >&2
    exit 1
fi

for purpose in build client serve package test; do
    text="$setup"
    if [ "$purpose" = client ]; then
        text="$client_only"
    fi
    list="$(packages_for "$purpose")"
    for package in $list; do
        if ! grep -qwF -- "$package" <<<"$text"; then
            echo "the README does not name $package, which scripts/packages.sh lists for '$purpose'" >&2
            status=1
        fi
    done
    echo "$purpose: $list"
done

# Every script that installs packages asks for a purpose of the one list.
while IFS= read -r line; do
    echo "a script names packages of its own instead of a purpose of scripts/packages.sh: $line" >&2
    status=1
done < <(cd "$repo" && grep -nE '^[[:space:]]*require_packages[[:space:]]' scripts/*.sh bench/*.sh tests/*/*.sh 2>/dev/null |
         grep -v '^scripts/packages.sh:' || true)
while IFS= read -r line; do
    purpose="$(sed -n 's/.*require_packages_for[[:space:]]\{1,\}\([a-z]*\).*/\1/p' <<<"$line")"
    if ! packages_for "$purpose" >/dev/null 2>&1; then
        echo "no such purpose in scripts/packages.sh: $line" >&2
        status=1
    fi
done < <(cd "$repo" && grep -nE '^[[:space:]]*require_packages_for[[:space:]]' scripts/*.sh bench/*.sh tests/*/*.sh 2>/dev/null |
         grep -v '^scripts/packages.sh:' || true)
exit "$status"
