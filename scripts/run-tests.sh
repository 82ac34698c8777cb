#!/usr/bin/env bash
# Builds everything and runs every test twice: once with warnings as errors,
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then the static
# checks of the programs' sources.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"
# haproxy, iproute2 and util-linux (nsenter, unshare): the scale-out test runs
# a balancer and several servers on hosts (namespaces) of their own.
require_packages cmake g++ make libgtest-dev clang-tidy cppcheck clang libclang-rt-dev \
    haproxy iproute2 util-linux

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
