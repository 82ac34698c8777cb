# shellcheck shell=bash
# Sourced by the set-up scripts: the one list of the Debian packages each of
# them needs, and a check that they are installed. As root it installs what
# is missing without asking; otherwise it names the missing packages and the
# command that installs them, and stops. The README's set-up section names
# every package of the list (a test holds it to that).

# packages_for PURPOSE: the packages PURPOSE needs, on one line.
#   build    both programs: cmake, g++, make, pkgconf (CMake finds the
#            line-editing and Unicode libraries through it);
#            libsystemd-dev for the server's socket activation and
#            readiness, libedit-dev for the client's line editing,
#            libssl-dev for the client's TLS, libutf8proc-dev for the
#            Unicode tables of the name rule both programs share,
#            nettle-dev for the server's SHA-256 of certificate names
#   client   the client alone, on a machine that only uploads: cmake,
#            g++, make, pkgconf, libedit-dev, libssl-dev, libutf8proc-dev
#   serve    scripts/start-server.sh: build, and iproute2 (ss tells why the
#            port is taken)
#   package  scripts/build-package.sh: build, and dpkg-dev (Debian's build
#            flags) and file (which CPack's dependency search runs)
#   test     scripts/run-tests.sh: package and serve, and the test
#            framework, the sanitizer runtime, the static checkers, the
#            checkers of manual pages, units and packages (mandoc, man-db,
#            systemd, lintian), strace for the system-call filter, HAProxy,
#            socat, util-linux and GlusterFS with fuse3 for the scale-out
#            test, openssl for the certificates of the TLS test, tmux for
#            the client's terminal, e2fsprogs for the blocks ext4 keeps for
#            root (an image of the test's own)
packages_for() {
    local build="cmake g++ make pkgconf libsystemd-dev libedit-dev libssl-dev libutf8proc-dev nettle-dev"
    case "$1" in
    build) echo "$build" ;;
    client) echo "cmake g++ make pkgconf libedit-dev libssl-dev libutf8proc-dev" ;;
    serve) echo "$build iproute2" ;;
    package) echo "$build dpkg-dev file" ;;
    test)
        echo "$build iproute2 dpkg-dev file libgtest-dev clang clang-tidy cppcheck libclang-rt-dev" \
             "mandoc man-db systemd lintian strace haproxy socat util-linux openssl tmux" \
             "glusterfs-server glusterfs-client fuse3 e2fsprogs"
        ;;
    *)
        echo "packages_for: no such purpose: $1" >&2
        return 2
        ;;
    esac
}

# require_packages_for PURPOSE: require_packages with PURPOSE's list.
require_packages_for() {
    local list
    list="$(packages_for "$1")" || exit 2
    # shellcheck disable=SC2086 # one word per package
    require_packages $list
}

# require_packages PACKAGE...
require_packages() {
    local missing=() package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages: ${missing[*]}" >&2
        echo "Install them as root with:  apt-get install ${missing[*]}" >&2
        echo "or run this command again as root, which installs them itself." >&2
        exit 1
    fi
    echo "Installing missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Some packages ship a service (haproxy and systemd do); installing must not start
    # it, since the tests run their own instances. Debian's invoke-rc.d asks
    # /usr/sbin/policy-rc.d first, and its exit status 101 forbids every
    # start. The file is put there for the install only, and only when the
    # machine has none of its own.
    local policy=/usr/sbin/policy-rc.d created_policy=0 status=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        created_policy=1
    fi
    # Another install may hold the package lock for a while: wait for it.
    apt-get -o DPkg::Lock::Timeout=300 update -q </dev/null &&
        apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${missing[@]}" </dev/null ||
        status=$?
    if [ "$created_policy" -eq 1 ]; then
        rm -f "$policy"
    fi
    return "$status"
}
