#!/usr/bin/env bash
# Builds the Debian packages with Debian's own compiler and linker flags:
# imgxfer-server (the server, its manual page, the units, the options file,
# the examples), imgxfer-client (the client and its manual page), each with
# its README.Debian, copyright and changelog, and the transitional imgxfer
# that depends on both; prints the path of each .deb it made, one a line.
#
# usage: scripts/build-package.sh [BUILD-DIR]   (default: build/package)
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"
require_packages_for package

build="${1:-$repo/build/package}"
jobs="$(nproc)"
# A shared machine: a package build takes at most this many cores.
readonly kMaxJobs=8
if [ "$jobs" -gt "$kMaxJobs" ]; then
    jobs="$kMaxJobs"
fi

# The flags Debian builds its packages with (hardening included); the build
# type None keeps CMake from adding its own optimisation flags on top.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

cmake -S "$repo" -B "$build" \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$cppflags $cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DIT_WARNINGS_AS_ERRORS=ON \
    -DBUILD_TESTING=OFF \
    -DIT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
