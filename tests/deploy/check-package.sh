#!/usr/bin/env bash
# The Debian package: builds it with scripts/build-package.sh, has lintian
# check it (no error, no warning; accepted tags are overridden with their
# reasons in deploy/lintian-overrides), unpacks it into a temporary
# directory (it is never installed here), checks that its documents name
# only what it holds and its unit, and runs an upload between the unpacked
# programs in a private network namespace.
#
# usage: check-package.sh BUILD-DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

if [ "${1:-}" = --upload ]; then
    # Last step, in a namespace of its own: an upload between the unpacked
    # programs.
    enter_private_network "$@"
    root="$2"
    work="$(mktemp -d)"
    trap 'if [ -n "${server_pid:-}" ]; then kill -TERM "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
    mkdir "$work/server" "$work/client"
    head -c 300000 /dev/urandom >"$work/client/cat.jpg"
    start_server "$root/usr/bin/imgxfer-server" "$work/server" "$work/server.log"
    (cd "$work/client" && upload "$root/usr/bin/imgxfer-client" cat.jpg holiday "$work/client.log")
    cmp "$work/client/cat.jpg" "$work/server/holiday.jpg"
    kill -TERM "$server_pid"
    wait_for_exit "$server_pid" 10
    server_pid=
    echo "upload between the unpacked programs: stored byte for byte"
    exit 0
fi

build="$1/package"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

deb="$("$repo/scripts/build-package.sh" "$build" | tail -n 1)"
echo "built $deb"

# Lintian refuses to judge as root only by a warning of its own on stderr.
echo "--- lintian"
lintian --pedantic --display-info --fail-on error,warning "$deb"

echo "--- contents"
root="$work/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/imgxfer-server usr/bin/imgxfer-client \
            usr/share/man/man1/imgxfer-server.1.gz usr/share/man/man1/imgxfer-client.1.gz \
            usr/lib/systemd/system/imgxfer-server.service \
            usr/lib/systemd/system/imgxfer-server.socket etc/default/imgxfer \
            usr/share/doc/imgxfer/README.Debian usr/share/doc/imgxfer/copyright \
            usr/share/doc/imgxfer/changelog.gz usr/share/doc/imgxfer/examples/haproxy.cfg \
            usr/share/doc/imgxfer/examples/rolling-restart.sh usr/share/lintian/overrides/imgxfer; do
    if [ ! -s "$root/$file" ]; then
        echo "the package lacks $file" >&2
        exit 1
    fi
done
# The options file is the operator's: dpkg keeps their changes on upgrade.
if [ "$(dpkg-deb -f "$deb" Package)" != imgxfer ] ||
        ! dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/imgxfer; then
    echo "/etc/default/imgxfer is not a configuration file of the package" >&2
    exit 1
fi
echo "programs, manual pages, units, options file, documents and lintian overrides are in place"

echo "--- documents"
# What an installed system tells its operator names only what it holds:
# no path of the source tree, and every installed path it names exists.
status=0
for file in usr/share/doc/imgxfer/README.Debian etc/default/imgxfer usr/share/doc/imgxfer/examples/haproxy.cfg \
            usr/share/doc/imgxfer/examples/rolling-restart.sh usr/lib/systemd/system/imgxfer-server.service \
            usr/lib/systemd/system/imgxfer-server.socket; do
    if grep -nE '(^|[^[:alnum:]_./-])(\./)?(deploy|scripts|build|tests|bench|man|Server|Client|Common)/' \
            "$root/$file" >"$work/source-paths"; then
        echo "/$file names files of the source tree:" >&2
        cat "$work/source-paths" >&2
        status=1
    fi
    for path in $(grep -oE '/(usr|etc)/[[:alnum:]_./-]*imgxfer[[:alnum:]_./-]*' "$root/$file" | sed 's/[.]*$//' | sort -u); do
        if [ ! -e "$root$path" ]; then
            echo "/$file names $path, which the package does not hold" >&2
            status=1
        fi
    done
done
# The manual pages also say where a source tree builds the programs; the
# installed paths they name must exist all the same.
for page in imgxfer-server imgxfer-client; do
    for path in $(gzip -dc "$root/usr/share/man/man1/$page.1.gz" |
                  grep -oE '/(usr|etc)/[[:alnum:]_./-]*imgxfer[[:alnum:]_./-]*' | sed 's/[.]*$//' | sort -u); do
        if [ ! -e "$root$path" ]; then
            echo "$page(1) names $path, which the package does not hold" >&2
            status=1
        fi
    done
done
if [ ! -x "$root/usr/share/doc/imgxfer/examples/rolling-restart.sh" ]; then
    echo "the example rolling-restart.sh is not executable" >&2
    status=1
fi
if [ "$status" -ne 0 ]; then
    exit 1
fi
echo "the installed README, options file, examples and units name only what the package holds"

echo "--- unit"
"$here/check-unit.sh" "$root" usr/lib/systemd/system/imgxfer-server.service usr/share/man

echo "--- upload"
"$BASH" "$0" --upload "$root"
