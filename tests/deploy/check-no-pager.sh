#!/usr/bin/env bash
# The set-up and test scripts never start a pager: run on a terminal, git
# would hand the output of its listing commands to one, which writes escape
# codes into the log and waits for a key. Every such git command in the
# scripts must say --no-pager (before the command, as git wants it).
#
# usage: check-no-pager.sh REPOSITORY
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 REPOSITORY" >&2
    exit 2
fi
cd "$1"
# git, its options up to the command (-C DIR, -c NAME=VALUE, --flags),
# then a command that pages.
pattern='(^|[^[:alnum:]_-])git((\s+(-C|-c)\s+\S+)|(\s+--?[[:alnum:]-]+(=\S+)?))*\s+(grep|log|diff|show|blame|branch|tag|shortlog|reflog|config\s+--list)\b'
mapfile -t scripts < <(ls scripts/*.sh tests/*/*.sh bench/*.sh deploy/*.sh 2>/dev/null)
status=0
while IFS= read -r line; do
    if [[ "$line" != *--no-pager* ]]; then
        echo "a git command that may page, without --no-pager: $line" >&2
        status=1
    fi
done < <(grep -nHE "$pattern" "${scripts[@]}" | grep -vE '^[^:]+:[0-9]+:\s*#' || true)
if [ "$status" -eq 0 ]; then
    echo "no script runs a paging git command without --no-pager (${#scripts[@]} scripts)"
fi
exit "$status"
