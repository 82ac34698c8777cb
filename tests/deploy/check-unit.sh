#!/usr/bin/env bash
# The service unit as installed under ROOT, with the socket unit beside it:
# `systemd-analyze verify` has nothing to say about either (the program and
# manual page exist there) and `systemd-analyze security` rates the
# service's exposure at 1.5 or lower. Neither needs a running system
# manager, and none is started.
#
# usage: check-unit.sh ROOT UNIT-PATH MAN-DIR   (both paths inside ROOT)
set -euo pipefail
if [ $# -ne 3 ]; then
    echo "usage: $0 ROOT UNIT-PATH MAN-DIR" >&2
    exit 2
fi
root="$1"
unit="$(basename "$2")"
mandir="$3"
# systemd-analyze rates exposure from 0 to 10 and takes its threshold in
# tenths.
readonly kMaxExposureTenths=15

# The unit's default dependencies name the system's standard targets, which
# verify looks up inside ROOT.
targets="$root/usr/lib/systemd/system"
mkdir -p "$targets"
for target in /usr/lib/systemd/system/*.target; do
    if [ ! -e "$targets/$(basename "$target")" ]; then
        cp "$target" "$targets/"
    fi
done

# Documentation=man:... is checked with man, which finds the page in ROOT.
socket="${unit%.service}.socket"
if [ ! -e "$root/$(dirname "$2")/$socket" ]; then
    echo "$socket is not installed beside $unit" >&2
    exit 1
fi
for checked in "$unit" "$socket"; do
    if ! output="$(MANPATH="$root/$mandir" systemd-analyze verify --root="$root" "$checked" 2>&1)" ||
            [ -n "$output" ]; then
        echo "systemd-analyze verify $checked:" >&2
        echo "$output" >&2
        exit 1
    fi
    echo "systemd-analyze verify $checked: clean"
done

status=0
report="$(systemd-analyze security --offline=true --no-pager --root="$root" \
          --threshold="$kMaxExposureTenths" "$unit" 2>&1)" || status=$?
grep -E '✗|Overall exposure' <<<"$report" || true
if [ "$status" -ne 0 ]; then
    echo "the exposure of $unit is above 1.5 (or it could not be rated):" >&2
    echo "$report" >&2
    exit 1
fi
