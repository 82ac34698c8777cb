#!/usr/bin/env bash
# The Debian package over its life, never on this machine's own root:
#   scratch  dpkg installs it into a scratch root (its maintainer scripts run
#            outside a chroot with DPKG_ROOT, as dpkg runs them for such a
#            root), which must leave the units disabled; the operator enables
#            them there (systemctl --root, which needs no manager); a removal
#            keeps the options file and the links; a purge must leave the
#            root exactly as it was before the installation.
#   scripts  the maintainer scripts with a running manager feigned (a
#            private /run/systemd/system, and stand-ins for Debian's helpers
#            and systemctl that only note their arguments): what each step
#            asks of the manager, and that they ask nothing where no manager
#            runs, inside a package root, or without the helpers.
#
# usage: check-package-lifecycle.sh PACKAGE-BUILD-DIR   (where build-package.sh left the .deb)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
readonly kUnits="imgxfer-server.service imgxfer-server.socket"

fail() {
    echo "$*" >&2
    exit 1
}

# in_own_root STEP DEB: runs this script's STEP as root, or as root of a
# user namespace of its own for an ordinary user; skips where neither is
# possible. STEP "scripts" also gets a mount namespace of its own.
in_own_root() {
    local step="$1" deb="$2" flags=()
    if [ "$(id -u)" -ne 0 ]; then
        flags+=(-r)
    fi
    if [ "$step" = scripts ]; then
        flags+=(-m)
    fi
    if [ "${#flags[@]}" -eq 0 ]; then
        "$BASH" "$0" "--$step" "$deb"
        return
    fi
    if ! unshare "${flags[@]}" true 2>/dev/null; then
        echo "SKIP: the $step step needs root, or user and mount namespaces" >&2
        exit "$kSkip"
    fi
    unshare "${flags[@]}" "$BASH" "$0" "--$step" "$deb"
}

# listing ROOT: every path below ROOT with its type and link target, dpkg's
# own database left out.
listing() {
    (cd "$1" && find . -path ./var/lib/dpkg -prune -o -printf '%y %p %l\n' | sort)
}

scratch_root() {
    local deb="$1" root helper
    # The maintainer scripts run outside the scratch root; Debian's helper
    # keeps to the root only where it knows DPKG_ROOT (init-system-helpers
    # 1.62 and later). An older one would change this machine's units.
    helper="$(command -v deb-systemd-helper || true)"
    if [ -z "$helper" ] || ! grep -q DPKG_ROOT "$helper"; then
        echo "SKIP: deb-systemd-helper is missing or too old to work in a scratch root (DPKG_ROOT)" >&2
        exit "$kSkip"
    fi
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    root="$work/root"
    # What a Debian system has before the package: dpkg's database and the
    # directories that systemd's own package holds.
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
        "$root/etc/systemd/system" "$root/var/lib/systemd"
    touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
    listing "$root" >"$work/before"
    # Only the package's own scripts are under test: the libraries it
    # depends on are not in the scratch root, and dpkg's log stays out of
    # this machine's /var/log.
    dpkg_in_root() {
        dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
            >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $* failed"; }
    }

    dpkg_in_root --install "$deb"
    echo "installed into a scratch root"
    if [ -n "$(find "$root/etc/systemd/system" -mindepth 1 -print -quit)" ]; then
        fail "the installation enabled units: $(find "$root/etc/systemd/system" -mindepth 1)"
    fi
    # shellcheck disable=SC2086 # one word per unit
    systemctl --root="$root" --quiet enable $kUnits 2>>"$work/systemctl.log" ||
        { cat "$work/systemctl.log" >&2; fail "systemctl --root enable failed"; }
    local links
    links="$(find "$root/etc/systemd/system" -type l | sort)"
    for unit in $kUnits; do
        grep -q "/$unit\$" <<<"$links" || fail "enabling made no link to $unit: $links"
    done
    echo "enabled: $(tr '\n' ' ' <<<"${links//$root/}")"

    dpkg_in_root --remove imgxfer
    if [ -e "$root/usr/bin/imgxfer-server" ] || [ ! -s "$root/etc/default/imgxfer" ]; then
        fail "a removal must take the programs and keep the operator's options file"
    fi
    echo "removed: the programs are gone, the options file and the links stay"

    dpkg_in_root --purge imgxfer
    listing "$root" >"$work/after"
    if ! diff -u "$work/before" "$work/after" >"$work/left" 2>&1; then
        cat "$work/left" >&2
        fail "the purge left the scratch root changed (above: - before the installation, + after the purge)"
    fi
    if dpkg-query --admindir="$root/var/lib/dpkg" -W imgxfer >/dev/null 2>&1 &&
            [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' imgxfer)" != not-installed ]; then
        fail "dpkg still records imgxfer after the purge"
    fi
    echo "purged: nothing of the package is left in the scratch root"
}

maintainer_scripts() {
    local deb="$1"
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
    dpkg-deb --control "$deb" "$work/control"
    # The stand-ins note each call; the helper says the units were
    # installed by a package before and, when STUB_WAS_ENABLED is 1, that
    # the operator had enabled them.
    mkdir "$work/stubs" "$work/stubs-without-helpers"
    local stub
    for stub in systemctl deb-systemd-invoke deb-systemd-helper; do
        cat >"$work/stubs/$stub" <<'EOF'
#!/bin/sh
echo "${0##*/} $*" >>"$NOTES"
case "$*" in
*was-enabled*) [ "${STUB_WAS_ENABLED:-0}" = 1 ] ;;
*) exit 0 ;;
esac
EOF
        chmod 755 "$work/stubs/$stub"
    done
    cp "$work/stubs/systemctl" "$work/stubs/deb-systemd-invoke" "$work/stubs-without-helpers/"

    # A manager that runs is told by /run/systemd/system; this namespace has
    # its own /run/systemd, whatever the machine runs.
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=755 imgxfer-test /run/systemd

    # Cases: manager (yes/no), environment, script and its arguments, the
    # calls that must be noted (one per line, in order, exactly).
    local svc=imgxfer-server.service sock=imgxfer-server.socket
    local -a cases=(
        "yes||postinst configure|deb-systemd-helper debian-installed $svc
deb-systemd-helper --quiet was-enabled $svc
deb-systemd-helper update-state $svc
deb-systemd-helper debian-installed $sock
deb-systemd-helper --quiet was-enabled $sock
deb-systemd-helper update-state $sock
systemctl --system daemon-reload"
        "yes|STUB_WAS_ENABLED=1|postinst configure 0.9|deb-systemd-helper debian-installed $svc
deb-systemd-helper --quiet was-enabled $svc
deb-systemd-helper enable $svc
deb-systemd-helper update-state $svc
deb-systemd-helper debian-installed $sock
deb-systemd-helper --quiet was-enabled $sock
deb-systemd-helper enable $sock
deb-systemd-helper update-state $sock
systemctl --system daemon-reload
deb-systemd-invoke try-restart $svc $sock"
        "yes||prerm remove|deb-systemd-invoke stop $svc $sock"
        "yes||prerm upgrade 1.1|"
        "yes||postrm remove|systemctl --system daemon-reload"
        "yes||postrm upgrade 1.1|"
        "yes||postrm purge|deb-systemd-helper purge $svc
deb-systemd-helper purge $sock"
        "yes|DPKG_ROOT=/tmp/image|prerm remove|"
        "yes|DPKG_ROOT=/tmp/image|postrm remove|"
        "no||postinst configure 0.9|deb-systemd-helper debian-installed $svc
deb-systemd-helper --quiet was-enabled $svc
deb-systemd-helper update-state $svc
deb-systemd-helper debian-installed $sock
deb-systemd-helper --quiet was-enabled $sock
deb-systemd-helper update-state $sock"
        "no||prerm remove|"
        "no||postrm remove|"
        "without helpers||postrm purge|"
    )
    local entry rest manager environment command expected notes="$work/notes" path status
    for entry in "${cases[@]}"; do
        manager="${entry%%|*}"
        rest="${entry#*|}"
        environment="${rest%%|*}"
        rest="${rest#*|}"
        command="${rest%%|*}"
        expected="${rest#*|}"
        rm -rf /run/systemd/system
        path="$work/stubs"
        case "$manager" in
        yes) mkdir /run/systemd/system ;;
        without\ helpers)
            mkdir /run/systemd/system
            path="$work/stubs-without-helpers"
            ;;
        esac
        # Only the stand-ins are on the path: no real helper may touch this
        # machine.
        local -a env_words=(NOTES="$notes" PATH="$path")
        if [ -n "$environment" ]; then
            env_words+=("$environment")
        fi
        : >"$notes"
        status=0
        # shellcheck disable=SC2086 # the script's arguments, one word each
        env -u DPKG_ROOT -u STUB_WAS_ENABLED "${env_words[@]}" /bin/sh "$work/control/${command%% *}" \
            ${command#* } >"$work/out" 2>&1 </dev/null || status=$?
        if [ "$status" -ne 0 ]; then
            cat "$work/out" >&2
            fail "manager $manager, ${environment:-plain}: $command ended with status $status"
        fi
        if [ "$(cat "$notes")" != "$expected" ]; then
            echo "manager $manager, ${environment:-plain}: $command should call" >&2
            echo "${expected:-(nothing)}" >&2
            echo "but called" >&2
            cat "$notes" >&2
            exit 1
        fi
        echo "manager $manager, ${environment:-plain}: $command: $(wc -l <"$notes") calls as expected"
    done
}

case "${1:-}" in
--scratch)
    scratch_root "$2"
    exit 0
    ;;
--scripts)
    maintainer_scripts "$2"
    exit 0
    ;;
esac
if [ $# -ne 1 ]; then
    echo "usage: $0 PACKAGE-BUILD-DIR" >&2
    exit 2
fi
debs=("$1"/*.deb)
if [ "${#debs[@]}" -ne 1 ] || [ ! -s "${debs[0]}" ]; then
    fail "expected one package in $1, found: ${debs[*]}"
fi
deb="$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")"
echo "--- maintainer scripts"
in_own_root scripts "$deb"
echo "--- install, enable, remove, purge"
in_own_root scratch "$deb"
