#!/usr/bin/env bash
# Static checks of the programs' own sources: clang-tidy with the checks of
# .clang-tidy, then cppcheck; and no merge-conflict marker in any tracked
# file. Any finding fails the script.
#
# usage: scripts/static-checks.sh <build-dir>
# The build dir must hold the compile_commands.json that the CMake build
# exports, so clang-tidy sees the real flags and include paths.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 1 ]; then
    echo "usage: $0 <build-dir>" >&2
    exit 2
fi
build="$(cd "$1" && pwd)"
if [ ! -f "$build/compile_commands.json" ]; then
    echo "$build/compile_commands.json is missing: configure that build first" >&2
    exit 2
fi

cd "$repo"
mapfile -t sources < <(ls Common/*.cpp Client/*.cpp; find Server -name '*.cpp' | sort)
status=0

echo "--- clang-tidy"
for source in "${sources[@]}"; do
    if ! output="$(clang-tidy --quiet -p "$build" "$source" 2>&1)"; then
        status=1
    fi
    # The per-file count of suppressed warnings in system headers is noise.
    grep -v '^[0-9]* warnings\? generated\.$' <<<"$output" || true
done

echo "--- cppcheck"
if ! cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
        --std=c++20 --language=c++ --quiet -I Common -I Server -I Client Common Server Client; then
    status=1
fi

echo "--- the server's layering"
if ! "$repo/scripts/check-layering.sh" "$repo"; then
    status=1
fi

echo "--- merge-conflict markers"
# A merge left unresolved in any tracked file (the documents ship in the
# package) fails the run; the markers are matched as git writes them. No
# pager: on a terminal git would hand its findings to one, which writes
# escape codes into the log and waits for a key.
if ! git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "not a git work tree: no tracked files to check" >&2
    status=1
elif git -C "$repo" --no-pager grep -nIE '^(<{7}|>{7})( |$)|^={7}$' -- .; then
    echo "unresolved merge-conflict markers above" >&2
    status=1
fi

if [ "$status" -ne 0 ]; then
    echo "static checks: findings above" >&2
else
    echo "static checks: clean"
fi
exit "$status"
