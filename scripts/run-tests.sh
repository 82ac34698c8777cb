#!/usr/bin/env bash
# Builds everything and runs every test twice: once with warnings as errors,
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then the static
# checks of the programs' sources.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"
require_packages cmake g++ make libgtest-dev clang-tidy cppcheck clang libclang-rt-dev
# The checks of the installed files, the service unit and the Debian package.
require_packages mandoc man-db systemd strace lintian dpkg-dev file iproute2

cd "$repo"
jobs="$(nproc)"
# Server tests spend most of their time waiting on time-outs, not on a core.
parallel=$(( jobs < 4 ? 8 : jobs * 2 ))

for preset in dev sanitize; do
    echo "=== build and test: $preset ==="
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$parallel"
done

if [ -x "$repo/scripts/static-checks.sh" ]; then
    echo "=== static checks ==="
    "$repo/scripts/static-checks.sh" "$repo/build/dev"
fi
