#!/usr/bin/env bash
# The Debian packages over their life, never on this machine's own root:
#   scratch  dpkg installs each package alone into a scratch root of its own
#            (its maintainer scripts run outside a chroot with DPKG_ROOT, as
#            dpkg runs them for such a root), which must leave the units
#            disabled; the operator enables the server's there (systemctl
#            --root, which needs no manager); a removal keeps the options
#            file and the links; a purge must leave the root exactly as it
#            was before the installation. Then imgxfer 1.0, the one package
#            of both programs, is replaced by the two in the ways a package
#            manager may order it: no step may fail on a file that moves
#            between packages, and the operator's options file and enabled
#            units must survive. All along a service manager seems to run
#            (a private /run/systemd/system) and stand-ins for systemctl and
#            deb-systemd-invoke come first on the path: nothing done for a
#            scratch root may call them, since they would act on this
#            machine's running manager.
#   scripts  the server's maintainer scripts with a running manager feigned
#            (a private /run/systemd/system, and stand-ins for Debian's
#            helpers and systemctl that only note their arguments): what
#            each step asks of the manager, and that they ask nothing where
#            no manager runs, inside a package root, or without the helpers.
#
# usage: check-package-lifecycle.sh PACKAGE-BUILD-DIR   (where build-package.sh left the .deb files)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/deploy/lib.sh
source "$here/lib.sh"
export PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
readonly kUnits="imgxfer-server.service imgxfer-server.socket"
readonly kPackages="imgxfer-server imgxfer-client imgxfer"

fail() {
    echo "$*" >&2
    exit 1
}

# in_own_root STEP DIR: runs this script's STEP as root, or as root of a
# user namespace of its own for an ordinary user, in a mount namespace of
# its own; skips where that is not possible.
in_own_root() {
    local step="$1" dir="$2" flags=(-m)
    if [ "$(id -u)" -ne 0 ]; then
        flags+=(-r)
    fi
    if ! unshare "${flags[@]}" true 2>/dev/null; then
        echo "SKIP: the $step step needs root, or user and mount namespaces" >&2
        exit "$kSkip"
    fi
    unshare "${flags[@]}" "$BASH" "$0" "--$step" "$dir"
}

# feign_manager: from here on this mount namespace has a /run/systemd of its
# own, whatever the machine runs, in which a running manager seems to be.
feign_manager() {
    mkdir -p /run/systemd
    mount -t tmpfs -o mode=755 imgxfer-test /run/systemd
    mkdir /run/systemd/system
}

# package_file DIR PACKAGE: the one .deb of PACKAGE in DIR.
package_file() {
    local arch=amd64 debs
    if [ "$2" = imgxfer ]; then
        arch=all
    fi
    debs=("$1/$2"_*_"$arch".deb)
    if [ "${#debs[@]}" -ne 1 ] || [ ! -s "${debs[0]}" ]; then
        fail "expected one package $2 in $1, found: ${debs[*]}"
    fi
    echo "${debs[0]}"
}

# listing ROOT: every path below ROOT with its type and link target, dpkg's
# own database left out.
listing() {
    (cd "$1" && find . -path ./var/lib/dpkg -prune -o -printf '%y %p %l\n' | sort)
}

# old_package DEB-DIR OUT: imgxfer 1.0 as it was shipped, the two packages'
# files in one, its documents and lintian overrides under its own name, with
# the server's configuration file and maintainer scripts (1.0's prerm and
# postrm, which run as it goes, were these).
old_package() {
    local tree="$work/imgxfer-1.0" package
    mkdir -p "$tree/DEBIAN" "$tree/usr/share/doc/imgxfer"
    for package in imgxfer-client imgxfer-server; do
        dpkg-deb -x "${deb[$package]}" "$tree"
        cp -R "$tree/usr/share/doc/$package/." "$tree/usr/share/doc/imgxfer/"
        rm -r "$tree/usr/share/doc/$package"
        cat "$tree/usr/share/lintian/overrides/$package" >>"$tree/usr/share/lintian/overrides/imgxfer"
        rm "$tree/usr/share/lintian/overrides/$package"
    done
    dpkg-deb --control "${deb[imgxfer-server]}" "$work/server-control"
    cp "$work/server-control/conffiles" "$work/server-control/postinst" "$work/server-control/prerm" \
        "$work/server-control/postrm" "$tree/DEBIAN/"
    cat >"$tree/DEBIAN/control" <<'EOF'
Package: imgxfer
Version: 1.0
Architecture: amd64
Maintainer: Image transfer maintainers <imgxfer@example.org>
Section: net
Priority: optional
Description: image upload server and client over TCP
 Both programs, their manual pages and the server's units in one package.
EOF
    dpkg-deb --root-owner-group --build "$tree" "$2" >/dev/null
}

scratch_roots() {
    local dir="$1" helper package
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
    declare -A deb=()
    for package in $kPackages; do
        deb[$package]="$(package_file "$dir" "$package")"
    done
    old_package "$dir" "$work/imgxfer_1.0_amd64.deb"

    # The operator's own tool, run by its full path: it enables units in a
    # root without a manager.
    local systemctl
    systemctl="$(command -v systemctl)"
    feign_manager
    mkdir "$work/manager"
    for stub in systemctl deb-systemd-invoke; do
        cat >"$work/manager/$stub" <<EOF
#!/bin/sh
echo "\${0##*/} \$*" >>"$work/manager-calls"
EOF
        chmod 755 "$work/manager/$stub"
    done
    : >"$work/manager-calls"
    export PATH="$work/manager:$PATH"

    local root
    # new_root NAME: a scratch root with what a Debian system has before
    # the packages: dpkg's database and the directories that systemd's own
    # package holds; its listing in $work/NAME.before.
    new_root() {
        root="$work/$1"
        mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
            "$root/etc/systemd/system" "$root/var/lib/systemd"
        touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
        listing "$root" >"$work/$1.before"
    }
    # dpkg_in_root ARGUMENT...: dpkg on the scratch root. Only the
    # packages' own scripts are under test: the libraries they depend on
    # are not in the scratch root, and dpkg's log stays out of this
    # machine's /var/log. Nothing may have asked the manager anything.
    dpkg_in_root() {
        dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@" \
            >>"$root.dpkg.log" 2>&1 </dev/null || { cat "$root.dpkg.log" >&2; fail "dpkg $* failed"; }
        if [ -s "$work/manager-calls" ]; then
            fail "dpkg $* into a scratch root asked this machine's service manager: $(cat "$work/manager-calls")"
        fi
    }
    # enable_units: the operator enables the units in the scratch root.
    enable_units() {
        # shellcheck disable=SC2086 # one word per unit
        "$systemctl" --root="$root" --quiet enable $kUnits 2>>"$work/systemctl.log" ||
            { cat "$work/systemctl.log" >&2; fail "systemctl --root enable failed"; }
    }
    # links: the links below the root's /etc/systemd/system, one a line.
    links() { (cd "$root/etc/systemd/system" && find . -type l | sort); }
    # links_to_units WHEN: true when a link to each unit is there.
    links_to_units() {
        local unit list
        list="$(links)"
        for unit in $kUnits; do
            grep -q "/$unit\$" <<<"$list" || fail "$1, no link to $unit is left: $list"
        done
    }
    # purged_as_before NAME PACKAGE...: after the purge of the packages the
    # root is as it was.
    purged_as_before() {
        local name="$1" package
        shift
        listing "$root" >"$work/$name.after"
        if ! diff -u "$work/$name.before" "$work/$name.after" >"$work/left" 2>&1; then
            cat "$work/left" >&2
            fail "$name: the purge left the scratch root changed (above: - before the installation, + after the purge)"
        fi
        for package in "$@"; do
            if [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' "$package" 2>/dev/null)" \
                    != not-installed ] && dpkg-query --admindir="$root/var/lib/dpkg" -W "$package" >/dev/null 2>&1; then
                fail "$name: dpkg still records $package after the purge"
            fi
        done
    }

    # Cases: the package, a file that its removal takes away, a file that
    # its removal keeps (- for none), the units the operator enables (- for
    # none).
    local -a cases=(
        "imgxfer-server usr/bin/imgxfer-server etc/default/imgxfer $kUnits"
        "imgxfer-client usr/bin/imgxfer-client - -"
        "imgxfer usr/share/doc/imgxfer/copyright - -"
    )
    local entry gone kept units
    for entry in "${cases[@]}"; do
        read -r package gone kept units <<<"$entry"
        new_root "$package"
        dpkg_in_root --install "${deb[$package]}"
        [ -e "$root/$gone" ] || fail "$package: the installation did not put $gone in place"
        if [ -n "$(links)" ]; then
            fail "$package: the installation enabled units: $(links)"
        fi
        if [ "$units" != - ]; then
            enable_units
            links_to_units "$package: after enabling"
        fi
        dpkg_in_root --remove "$package"
        if [ -e "$root/$gone" ] || { [ "$kept" != - ] && [ ! -s "$root/$kept" ]; }; then
            fail "$package: a removal must take $gone away and keep ${kept/#-/nothing in particular}"
        fi
        if [ "$units" != - ]; then
            links_to_units "$package: after the removal"
        fi
        dpkg_in_root --purge "$package"
        purged_as_before "$package" "$package"
        echo "$package: installed, ${units/#-/nothing} enabled, removed, purged: nothing of it is left," \
             "and this machine's service manager was never asked"
    done

    # Cases: how imgxfer 1.0 (installed, its units enabled, its options file
    # changed by the operator) becomes the two packages, as dpkg steps
    # separated by ";": the transitional imgxfer 1.1 first, as its upgrade
    # brings the two, or the two unpacked over 1.0 first (deconfiguring it,
    # as a package manager may order it). A changed options file is kept,
    # as an unattended upgrade keeps it.
    local -a upgrades=(
        "--install imgxfer imgxfer-server imgxfer-client"
        "--auto-deconfigure --unpack imgxfer-server imgxfer-client;--install imgxfer;--configure --pending"
    )
    local steps step word number=0 owner
    local -a arguments
    for steps in "${upgrades[@]}"; do
        number=$(( number + 1 ))
        new_root "upgrade-$number"
        dpkg_in_root --install "$work/imgxfer_1.0_amd64.deb"
        enable_units
        echo 'IMGXFER_OPTIONS="--max-connections=512"' >>"$root/etc/default/imgxfer"
        IFS=';' read -r -a step_list <<<"$steps"
        for step in "${step_list[@]}"; do
            arguments=(--force-confold)
            for word in $step; do
                arguments+=("${deb[$word]:-$word}")
            done
            dpkg_in_root "${arguments[@]}"
        done
        for package in $kPackages; do
            [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Version}' "$package")" = "ii  1.1" ] ||
                fail "upgrade ($steps): $package is not installed at 1.1"
        done
        for file in usr/bin/imgxfer-server usr/bin/imgxfer-client; do
            owner="$(dpkg-query --admindir="$root/var/lib/dpkg" -S "/$file")"
            [ "$owner" = "$(basename "$file"): /$file" ] || fail "upgrade ($steps): /$file belongs to ${owner%%:*}"
        done
        grep -q '^ */etc/default/imgxfer ' <<<"$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' imgxfer-server)" ||
            fail "upgrade ($steps): /etc/default/imgxfer is no configuration file of imgxfer-server"
        grep -qx 'IMGXFER_OPTIONS="--max-connections=512"' "$root/etc/default/imgxfer" ||
            fail "upgrade ($steps): the operator's options are lost"
        links_to_units "upgrade ($steps)"
        # What the transitional package leaves behind must take nothing of
        # the server's with it.
        dpkg_in_root --purge imgxfer
        links_to_units "upgrade ($steps), then imgxfer purged"
        if [ ! -x "$root/usr/bin/imgxfer-server" ] || [ ! -x "$root/usr/bin/imgxfer-client" ]; then
            fail "upgrade ($steps): the purge of imgxfer took a program away"
        fi
        dpkg_in_root --purge imgxfer-server imgxfer-client
        # shellcheck disable=SC2086 # one word per package
        purged_as_before "upgrade-$number" $kPackages
        echo "imgxfer 1.0 replaced ($steps): the options file and the enabled units kept," \
             "imgxfer purged without harm, nothing left after the purge of all"
    done
}

maintainer_scripts() {
    local deb
    deb="$(package_file "$1" imgxfer-server)"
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
    feign_manager

    # What the postinst asks the helper of each unit, the operator's links
    # untouched (disabled units) or renewed (enabled ones).
    local svc=imgxfer-server.service sock=imgxfer-server.socket unit disabled="" enabled=""
    for unit in $svc $sock; do
        disabled+="deb-systemd-helper debian-installed $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper update-state $unit
"
        enabled+="deb-systemd-helper debian-installed $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit
deb-systemd-helper update-state $unit
"
    done
    disabled="${disabled%$'\n'}"
    enabled="${enabled%$'\n'}"
    # Cases: manager (yes/no), environment (assignments), script and its
    # arguments, the calls that must be noted (one per line, in order,
    # exactly). A postinst without a version is a first configuration; with
    # DPKG_ROOT the scripts work on a package root, never on the running
    # manager.
    local -a cases=(
        "yes||postinst configure|$disabled
systemctl --system daemon-reload"
        "yes|STUB_WAS_ENABLED=1|postinst configure 0.9|$enabled
systemctl --system daemon-reload
deb-systemd-invoke try-restart $svc $sock"
        "yes|STUB_WAS_ENABLED=1|postinst configure|$enabled
systemctl --system daemon-reload
deb-systemd-invoke restart $svc $sock"
        "yes||prerm remove|deb-systemd-invoke stop $svc $sock"
        "yes||prerm upgrade 1.1|"
        "yes||postrm remove|systemctl --system daemon-reload"
        "yes||postrm upgrade 1.1|"
        "yes||postrm purge|deb-systemd-helper purge $svc
deb-systemd-helper purge $sock"
        "yes|DPKG_ROOT=/tmp/image|postinst configure|$disabled"
        "yes|DPKG_ROOT=/tmp/image STUB_WAS_ENABLED=1|postinst configure|$enabled"
        "yes|DPKG_ROOT=/tmp/image STUB_WAS_ENABLED=1|postinst configure 0.9|$enabled"
        "yes|DPKG_ROOT=/tmp/image|prerm remove|"
        "yes|DPKG_ROOT=/tmp/image|postrm remove|"
        "no||postinst configure 0.9|$disabled"
        "no|STUB_WAS_ENABLED=1|postinst configure|$enabled"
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
            read -r -a assignments <<<"$environment"
            env_words+=("${assignments[@]}")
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
    scratch_roots "$2"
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
dir="$(cd "$1" && pwd)"
echo "--- the server's maintainer scripts"
in_own_root scripts "$dir"
echo "--- each package installed, enabled, removed and purged; imgxfer 1.0 replaced"
in_own_root scratch "$dir"
