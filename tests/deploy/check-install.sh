#!/usr/bin/env bash
# What `cmake --install` of BUILD-DIR puts under its prefix, installed into
# a temporary directory (DESTDIR):
#   layout   both programs under their installed names, the manual pages,
#            the service unit naming the installed server, and nothing of
#            the package checker's; the client's component alone installs
#            only the client's files;
#   manuals  the manual pages are clean under `mandoc -T lint`, and their
#            sections and foot are as check-manual-sections.sh wants them;
#   unit     the service unit passes check-unit.sh;
#   service  the units run as the manager would run them
#            (check-service-run.sh).
#
# usage: check-install.sh BUILD-DIR PREFIX BINDIR MANDIR UNITDIR layout|manuals|unit|service
# (the directories as the build was configured; all but PREFIX may be
# relative to PREFIX)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
if [ $# -ne 6 ]; then
    echo "usage: $0 BUILD-DIR PREFIX BINDIR MANDIR UNITDIR layout|manuals|unit|service" >&2
    exit 2
fi
build="$1"
prefix="$2"
what="$6"
# below_prefix DIR: DIR as a path relative to the prefix.
below_prefix() {
    local dir="${1%/}"
    if [[ "$dir" == /* ]]; then
        dir="${dir#"$prefix"/}"
    fi
    echo "$dir"
}
bindir="$(below_prefix "$3")"
mandir="$(below_prefix "$4")"
unitdir="$(below_prefix "$5")"

destdir="$(mktemp -d)"
trap 'rm -rf "$destdir"' EXIT
DESTDIR="$destdir" cmake --install "$build" >"$destdir.log" 2>&1 || { cat "$destdir.log" >&2; rm -f "$destdir.log"; exit 1; }
rm -f "$destdir.log"
root="$destdir$prefix"
unit="$prefix/$unitdir/imgxfer-server.service"

case "$what" in
layout)
    for program in imgxfer-server imgxfer-client; do
        if [ ! -x "$root/$bindir/$program" ]; then
            echo "$prefix/$bindir/$program is not installed" >&2
            exit 1
        fi
    done
    for page in imgxfer-server.1.gz imgxfer-client.1.gz; do
        if ! gzip -t "$root/$mandir/man1/$page"; then
            echo "$prefix/$mandir/man1/$page is not installed" >&2
            exit 1
        fi
    done
    if ! grep -qx "ExecStart=$prefix/$bindir/imgxfer-server \$IMGXFER_OPTIONS" "$destdir$unit"; then
        echo "$unit does not start $prefix/$bindir/imgxfer-server" >&2
        exit 1
    fi
    # The options file the unit reads is the one installed.
    defaults="$(sed -n 's/^EnvironmentFile=-//p' "$destdir$unit")"
    if [ -z "$defaults" ] || [ ! -s "$destdir$defaults" ] || [ ! -s "$destdir${unit%.service}.socket" ]; then
        echo "$unit reads '$defaults', which is not installed, or its socket unit is missing" >&2
        exit 1
    fi
    # No generic name may reach the prefix.
    if [ -e "$root/$bindir/server" ] || [ -e "$root/$bindir/client" ]; then
        echo "a program is installed as plain server or client" >&2
        exit 1
    fi
    # The package checker's overrides mean something only inside the package.
    if [ -e "$root/share/lintian" ]; then
        echo "$prefix/share/lintian is installed; only the package carries it" >&2
        exit 1
    fi
    # The client's component alone, as a machine that only uploads
    # installs it: its program, page and documents, nothing of the server's.
    client_only="$destdir/client-only"
    DESTDIR="$client_only" cmake --install "$build" --component client >"$destdir/client.log" 2>&1 ||
        { cat "$destdir/client.log" >&2; exit 1; }
    has="$(cd "$client_only$prefix" && find . ! -type d -printf '%P\n' | sort)"
    wants="$(printf '%s\n' "$bindir/imgxfer-client" "$mandir/man1/imgxfer-client.1.gz" \
             share/doc/imgxfer-client/README.Debian share/doc/imgxfer-client/copyright \
             share/doc/imgxfer-client/changelog.gz | sort)"
    if [ "$has" != "$wants" ] || [ -n "$(find "$client_only" -path "$client_only$prefix" -prune -o ! -type d -print)" ]; then
        echo "the client's component installs other files than its own:" >&2
        diff <(echo "$wants") <(echo "$has") >&2 || true
        find "$client_only" ! -type d >&2
        exit 1
    fi
    echo "installed under $prefix: $bindir/imgxfer-server, $bindir/imgxfer-client," \
         "$mandir/man1/imgxfer-{server,client}.1.gz, $unit, ${unit%.service}.socket, $defaults;" \
         "the client's component alone: its program, page and documents"
    ;;
manuals)
    # mandoc reads compressed pages only when it looks them up itself.
    mkdir "$destdir/lint"
    for page in imgxfer-server imgxfer-client; do
        gzip -dc "$root/$mandir/man1/$page.1.gz" >"$destdir/lint/$page.1"
    done
    # Cross references are looked up in a database of the pages' own tree
    # and of the pages they name from other packages (systemd, haproxy),
    # copied from where man finds them on this machine; the machine's own
    # database is left alone.
    lintman="$destdir/lintman"
    cp -R "$root/$mandir" "$lintman"
    while read -r section name; do
        if [ ! -e "$lintman/man$section/$name.$section.gz" ] && [ ! -e "$lintman/man$section/$name.$section" ]; then
            if ! found="$(man -w "$section" "$name" 2>/dev/null)"; then
                echo "the pages refer to $name($section), which no installed package provides" >&2
                exit 1
            fi
            mkdir -p "$lintman/man$section"
            cp "$found" "$lintman/man$section/"
        fi
    done < <(sed -n 's/^\.Xr \([^ ]*\) \([0-9]\).*/\2 \1/p' "$destdir"/lint/*.1 | sort -u)
    makewhatis "$lintman"
    status=0
    output="$(MANPATH="$lintman" mandoc -T lint -W style "$destdir"/lint/*.1 2>&1)" ||
        status=$?
    if [ "$status" -ne 0 ] || [ -n "$output" ]; then
        echo "mandoc -T lint:" >&2
        head -n 50 <<<"$output" >&2
        exit 1
    fi
    echo "mandoc -T lint -W style: both manual pages clean"
    "$here/check-manual-sections.sh" "$destdir/lint/imgxfer-server.1" "$destdir/lint/imgxfer-client.1" \
        "$("$root/$bindir/imgxfer-server" --version)"
    ;;
unit)
    "$here/check-unit.sh" "$destdir" "$unit" "$prefix/$mandir"
    ;;
service)
    "$here/check-service-run.sh" "$destdir" "$unit"
    ;;
*)
    echo "unknown check: $what" >&2
    exit 2
    ;;
esac
