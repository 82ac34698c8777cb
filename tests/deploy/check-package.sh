#!/usr/bin/env bash
# The Debian packages: builds them with scripts/build-package.sh (the
# server's, the client's, and the transitional imgxfer that leads from the
# single package of 1.0 to the two), has lintian check each (no error, no
# warning; accepted tags are overridden with their reasons in
# deploy/imgxfer-*.lintian-overrides) and unpacks each into a directory of
# its own (none is ever installed here). Each must hold exactly its files;
# only the server's has maintainer scripts, a configuration file and
# libsystemd0; the two take over from imgxfer 1.0. The installed documents
# name only what the packages hold, the unit passes check-unit.sh, and the
# unpacked client uploads to the unpacked server in a private network
# namespace.
#
# usage: check-package.sh BUILD-DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"

if [ "${1:-}" = --upload ]; then
    # Last step, in a namespace of its own: an upload from the unpacked
    # client (ROOT/imgxfer-client) to the unpacked server (ROOT/imgxfer-server).
    enter_private_network "$@"
    root="$2"
    work="$(mktemp -d)"
    trap 'if [ -n "${server_pid:-}" ]; then kill -TERM "$server_pid" 2>/dev/null || true; fi; rm -rf "$work"' EXIT
    mkdir "$work/server" "$work/client"
    head -c 300000 /dev/urandom >"$work/client/cat.jpg"
    start_server "$root/imgxfer-server/usr/bin/imgxfer-server" "$work/server" "$work/server.log"
    (cd "$work/client" && upload "$root/imgxfer-client/usr/bin/imgxfer-client" cat.jpg holiday "$work/client.log")
    cmp "$work/client/cat.jpg" "$work/server/holiday.jpg"
    kill -TERM "$server_pid"
    wait_for_exit "$server_pid" 10
    server_pid=
    echo "upload from the unpacked client to the unpacked server: stored byte for byte"
    exit 0
fi

build="$1/package"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
    echo "$*" >&2
    exit 1
}

"$repo/scripts/build-package.sh" "$build" >"$work/built"
cat "$work/built"
# The packages' version is that of the newest entry of the changelog they
# carry.
version="$(dpkg-parsechangelog -l "$repo/deploy/changelog" -S Version)"
readonly kPackages="imgxfer-server imgxfer-client imgxfer"
declare -A deb=()
for package in $kPackages; do
    arch=amd64
    if [ "$package" = imgxfer ]; then
        arch=all
    fi
    deb[$package]="$build/${package}_${version}_$arch.deb"
    grep -qxF "${deb[$package]}" "$work/built" ||
        fail "the build made no ${deb[$package]} (version $version, the newest of deploy/changelog)"
done
[ "$(wc -l <"$work/built")" -eq 3 ] || fail "the build made other packages than these three"

# Lintian refuses to judge as root only by a warning of its own on stderr.
echo "--- lintian"
lintian --pedantic --display-info --fail-on error,warning "${deb[@]}"

echo "--- contents"
# Cases: the package, then every file it holds (directories aside), exactly:
# a file in the wrong package fails here.
readonly kServerDocs=usr/share/doc/imgxfer-server kClientDocs=usr/share/doc/imgxfer-client
cases=(
    "imgxfer-server etc/default/imgxfer usr/bin/imgxfer-server usr/share/man/man1/imgxfer-server.1.gz
     usr/lib/systemd/system/imgxfer-server.service usr/lib/systemd/system/imgxfer-server.socket
     $kServerDocs/README.Debian $kServerDocs/copyright $kServerDocs/changelog.gz
     $kServerDocs/examples/haproxy.cfg $kServerDocs/examples/haproxy-tls.cfg
     $kServerDocs/examples/tls.md $kServerDocs/examples/rolling-restart.sh
     usr/share/lintian/overrides/imgxfer-server"
    "imgxfer-client usr/bin/imgxfer-client usr/share/man/man1/imgxfer-client.1.gz
     $kClientDocs/README.Debian $kClientDocs/copyright $kClientDocs/changelog.gz
     usr/share/lintian/overrides/imgxfer-client"
    "imgxfer usr/share/doc/imgxfer/copyright usr/share/doc/imgxfer/changelog.gz"
)
# Each package alone in ROOT/PACKAGE, and all three together in ROOT/all,
# as a machine that has them all.
root="$work/root"
mkdir -p "$root/all"
for entry in "${cases[@]}"; do
    read -r -a words <<<"$(tr '\n' ' ' <<<"$entry")"
    package="${words[0]}"
    mkdir "$root/$package"
    dpkg-deb -x "${deb[$package]}" "$root/$package"
    dpkg-deb -x "${deb[$package]}" "$root/all"
    (cd "$root/$package" && find . ! -type d -printf '%P\n' | sort) >"$work/has"
    printf '%s\n' "${words[@]:1}" | sort >"$work/wants"
    if ! diff -u "$work/wants" "$work/has" >"$work/diff"; then
        cat "$work/diff" >&2
        fail "$package does not hold exactly its files (above: - missing, + not its own)"
    fi
    for file in "${words[@]:1}"; do
        [ -s "$root/$package/$file" ] || fail "$package holds $file empty"
    done
    [ "$(dpkg-deb -f "${deb[$package]}" Package)" = "$package" ] || fail "${deb[$package]} is not $package"
    [ "$(dpkg-deb -f "${deb[$package]}" Version)" = "$version" ] || fail "$package is not version $version"
    echo "$package $version: exactly its files"
done
gzip -dc "$root/imgxfer/usr/share/doc/imgxfer/changelog.gz" >"$work/changelog"
cmp -s "$work/changelog" "$repo/deploy/changelog" || fail "the packages' changelog.gz is not deploy/changelog"
for program in server client; do
    printed="$("$root/imgxfer-$program/usr/bin/imgxfer-$program" --version)"
    [ "$printed" = "imgxfer-$program $version" ] ||
        fail "imgxfer-$program --version says '$printed', but the package is $version"
done
if [ ! -x "$root/imgxfer-server/$kServerDocs/examples/rolling-restart.sh" ]; then
    fail "the example rolling-restart.sh is not executable"
fi

echo "--- control"
for package in $kPackages; do
    mkdir -p "$work/control"
    dpkg-deb --control "${deb[$package]}" "$work/control/$package"
done
# field PACKAGE FIELD: one field of the package's control file.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
# Only the server's package has maintainer scripts and a configuration file
# (the operator's options, kept on upgrade), and only it needs libsystemd0.
[ "$(cat "$work/control/imgxfer-server/conffiles")" = /etc/default/imgxfer ] ||
    fail "/etc/default/imgxfer is not the one configuration file of imgxfer-server"
for script in postinst prerm postrm; do
    [ -x "$work/control/imgxfer-server/$script" ] || fail "imgxfer-server has no $script"
done
for package in imgxfer-client imgxfer; do
    extra="$(cd "$work/control/$package" && find . -type f ! -name control ! -name md5sums -printf '%P ')"
    [ -z "$extra" ] || fail "$package has maintainer scripts or configuration files: $extra"
done
# dependencies PACKAGE: the names the package depends on, one a line.
dependencies() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//'; }
grep -qx libsystemd0 <<<"$(dependencies imgxfer-server)" || fail "imgxfer-server does not depend on libsystemd0"
if grep -qx 'libsystemd0\|imgxfer.*' <<<"$(dependencies imgxfer-client)"; then
    fail "imgxfer-client depends on $(field imgxfer-client Depends)"
fi
for package in imgxfer-server imgxfer-client; do
    grep -qx "$package" <<<"$(dependencies imgxfer)" || fail "the transitional imgxfer does not depend on $package"
    # Files move here from imgxfer 1.0: both take them over and make the
    # old package go or be upgraded (Debian's Replaces and Breaks).
    for relation in Replaces Breaks; do
        [ "$(field "$package" "$relation")" = "imgxfer (<< 1.1~)" ] ||
            fail "$package: $relation is '$(field "$package" "$relation")', not 'imgxfer (<< 1.1~)'"
    done
done
[ "$(field imgxfer Section)" = oldlibs ] || fail "the transitional imgxfer is not in section oldlibs"
echo "only imgxfer-server has maintainer scripts, /etc/default/imgxfer and libsystemd0;" \
     "imgxfer-server and imgxfer-client replace imgxfer (<< 1.1~), imgxfer depends on both"

echo "--- documents"
# What an installed system tells its operator names only what it holds:
# no path of the source tree, and every installed path it names exists once
# the three packages are installed (the server's README names the client's).
status=0
for file in $kServerDocs/README.Debian $kClientDocs/README.Debian etc/default/imgxfer \
            $kServerDocs/examples/haproxy.cfg $kServerDocs/examples/haproxy-tls.cfg \
            $kServerDocs/examples/tls.md $kServerDocs/examples/rolling-restart.sh \
            usr/lib/systemd/system/imgxfer-server.service usr/lib/systemd/system/imgxfer-server.socket; do
    if grep -nE '(^|[^[:alnum:]_./-])(\./)?(deploy|scripts|build|tests|bench|man|Server|Client|Common)/' \
            "$root/all/$file" >"$work/source-paths"; then
        echo "/$file names files of the source tree:" >&2
        cat "$work/source-paths" >&2
        status=1
    fi
    for path in $(grep -oE '/(usr|etc)/[[:alnum:]_./-]*imgxfer[[:alnum:]_./-]*' "$root/all/$file" | sed 's/[.]*$//' | sort -u); do
        # HAProxy's own directory holds what the TLS recipe has the operator
        # make there (the authority, the balancer's certificate, the list of
        # revoked clients): no package holds those.
        case "$path" in
        /etc/haproxy/*) continue ;;
        esac
        if [ ! -e "$root/all$path" ]; then
            echo "/$file names $path, which no package holds" >&2
            status=1
        fi
    done
done
# The manual pages also say where a source tree builds the programs; the
# installed paths they name must exist all the same.
for page in imgxfer-server imgxfer-client; do
    for path in $(gzip -dc "$root/all/usr/share/man/man1/$page.1.gz" |
                  grep -oE '/(usr|etc)/[[:alnum:]_./-]*imgxfer[[:alnum:]_./-]*' | sed 's/[.]*$//' | sort -u); do
        if [ ! -e "$root/all$path" ]; then
            echo "$page(1) names $path, which no package holds" >&2
            status=1
        fi
    done
done
if [ "$status" -ne 0 ]; then
    exit 1
fi
echo "the installed READMEs, options file, examples and units name only what the packages hold"

echo "--- unit"
"$here/check-unit.sh" "$root/imgxfer-server" usr/lib/systemd/system/imgxfer-server.service usr/share/man

echo "--- upload"
"$BASH" "$0" --upload "$root"
