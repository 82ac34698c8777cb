#!/usr/bin/env bash
# Builds the server, the client and the upload benchmark in Release mode and
# runs the benchmark. Arguments go to the benchmark (e.g. --smoke, --reps 9,
# --trials 9). Run under taskset to pin the run and every program it starts.
# BUILD_DIR chooses the build directory (default: build/bench in the repo).
# Needs root (or user namespaces) for the private network namespace.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
require_packages_for build
build=${BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DIT_BUILD_BENCH=ON >/dev/null
# A shared machine: at most eight compile jobs.
jobs=$(nproc)
jobs=$((jobs < 8 ? jobs : 8))
cmake --build "$build" -j "$jobs" --target upload_bench >/dev/null
exec "$build/bench/upload_bench" "$@"
