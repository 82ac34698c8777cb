#!/usr/bin/env bash
# Builds everything and runs every test twice: once with warnings as errors,
# once under AddressSanitizer and UndefinedBehaviorSanitizer; then the static
# checks of the programs' sources.
#
# The last line is the verdict of the whole run, "N passed, M failed, K
# skipped": every ctest test of both builds counts once, and so do the static
# checks as a whole. A skipped test is one whose needs this machine or user
# does not meet (it says which); it fails nothing. A build that fails counts
# as one failed check (its tests cannot run), as does any step that stops the
# script early. The exit status is non-zero when anything failed.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

passed=0
failed=0
skipped=0
# The step under way; should the script stop inside it, it counts as failed.
step="installing the packages"

report() {
    local status=$?
    if [ -n "$step" ]; then
        echo "stopped while $step" >&2
        failed=$((failed + 1))
    fi
    echo
    echo "$passed passed, $failed failed, $skipped skipped"
    if [ "$failed" -ne 0 ] && [ "$status" -eq 0 ]; then
        exit 1
    fi
}
trap report EXIT

# shellcheck source=scripts/packages.sh
source "$repo/scripts/packages.sh"
# The checks of the installed files, the service unit and the Debian package;
# haproxy, iproute2 and util-linux (nsenter, unshare, setpriv): the scale-out
# test runs a balancer and several servers on hosts (namespaces) of their own;
# socat: the rolling restart talks to the balancer's stats socket;
# libsystemd-dev: the server takes the manager's socket and tells it when it
# is ready; tmux: the client's progress meter and line editing are tested
# in a real terminal; libedit-dev: the client edits its console lines.
require_packages cmake g++ make libgtest-dev clang-tidy cppcheck clang libclang-rt-dev \
    mandoc man-db systemd strace lintian dpkg-dev file iproute2 haproxy util-linux \
    socat libsystemd-dev tmux libedit-dev pkgconf

step="preparing the builds"
cd "$repo"
jobs="$(nproc)"
# Server tests spend most of their time waiting on time-outs, not on a core.
parallel=$(( jobs < 4 ? 8 : jobs * 2 ))

# junit_count FILE ATTRIBUTE: a count from the head of ctest's JUnit report.
junit_count() {
    sed -n "s/^[[:space:]]*$2=\"\([0-9]*\)\".*/\1/p" "$1" | head -n 1
}

# list_skips FILE: one line per skipped test of ctest's JUnit report, with
# the reason it gave (a GoogleTest skip's message, or a script's "SKIP:"
# line).
list_skips() {
    awk '
        function text(s) {
            gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s); return s
        }
        /<testcase / && /status="notrun"/ {
            name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
            sub(/  # .*/, "", name); why = ""; after = 0; inside = 1; next
        }
        !inside { next }
        after { why = $0; after = 0; next }
        /: Skipped$/ && why == "" { after = 1; next }
        /SKIP: / && why == "" { why = $0; sub(/.*SKIP: /, "", why); sub(/<\/system-out>.*/, "", why) }
        /<\/testcase>/ { print "  skipped " text(name) ": " text(why); inside = 0 }
    ' "$1"
}

# build_and_test PRESET: adds the preset's tests to the counts.
build_and_test() {
    local preset="$1" results total failures skips disabled ctest_status=0
    echo "=== build and test: $preset ==="
    step="building $preset"
    if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs"; }; then
        echo "=== $preset: the build failed, so its tests did not run ===" >&2
        failed=$((failed + 1))
        return 0
    fi
    step="testing $preset"
    results="$repo/build/$preset/ctest-results.xml"
    rm -f "$results"
    ctest --preset "$preset" -j "$parallel" --output-junit "$results" || ctest_status=$?
    total="$(junit_count "$results" tests 2>/dev/null || true)"
    failures="$(junit_count "$results" failures 2>/dev/null || true)"
    skips="$(junit_count "$results" skipped 2>/dev/null || true)"
    disabled="$(junit_count "$results" disabled 2>/dev/null || true)"
    if [ -z "$total" ] || [ -z "$failures" ] || [ -z "$skips" ] || [ -z "$disabled" ]; then
        echo "=== $preset: ctest left no readable report (status $ctest_status) ===" >&2
        failed=$((failed + 1))
    else
        passed=$((passed + total - failures - skips - disabled))
        failed=$((failed + failures))
        # A disabled test did not run either.
        skipped=$((skipped + skips + disabled))
        echo "=== $preset: $((total - failures - skips - disabled)) passed, $failures failed," \
             "$skips skipped, $disabled disabled ==="
        list_skips "$results"
        # A ctest that fails with no failed test in its report (one it could
        # not start, say) still fails the run.
        if [ "$ctest_status" -ne 0 ] && [ "$failures" -eq 0 ]; then
            echo "=== $preset: ctest failed (status $ctest_status) ===" >&2
            failed=$((failed + 1))
        fi
    fi
}

build_and_test dev
build_and_test sanitize

echo "=== static checks ==="
step="running the static checks"
if "$repo/scripts/static-checks.sh" "$repo/build/dev"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
fi
step=""
