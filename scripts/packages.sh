# Sourced by the set-up scripts: makes sure the Debian packages they need are
# installed. As root it installs what is missing without asking; otherwise it
# names the missing packages and the command that installs them, and stops.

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
