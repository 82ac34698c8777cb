#!/bin/sh
# Builds the server, the client and the upload benchmark in Release mode and
# runs the benchmark. Arguments go to the benchmark (e.g. --smoke, --reps 9).
# BUILD_DIR chooses the build directory (default: build/bench in the repo).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DIT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j8 --target upload_bench >/dev/null
exec "$build/bench/upload_bench" "$@"
