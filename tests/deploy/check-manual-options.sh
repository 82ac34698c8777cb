#!/usr/bin/env bash
# Every option a program's --help lists is in its manual page twice: in the
# SYNOPSIS, and as an item of its own in OPTIONS. The page is read as man
# shows it (rendered by mandoc), so the markup may be written any way that
# shows the option; an option merely mentioned in another item's text does
# not count for OPTIONS.
#
# usage: check-manual-options.sh PROGRAM PAGE [PROGRAM PAGE]...
set -euo pipefail
if [ $# -eq 0 ] || [ $(( $# % 2 )) -ne 0 ]; then
    echo "usage: $0 PROGRAM PAGE [PROGRAM PAGE]..." >&2
    exit 2
fi
status=0

# listed_options PROGRAM: the options of PROGRAM --help, one a line. An
# option line is indented a little and begins with "-"; its options stand
# before the two spaces that begin their description, separated by ", ",
# each up to its "=" or "[".
listed_options() {
    local help
    if ! help="$("$1" --help)"; then
        echo "$1 --help failed" >&2
        return 1
    fi
    awk 'match($0, /^ +-/) && RLENGTH <= 5 {
            sub(/^ +/, ""); sub(/  .*/, "")
            n = split($0, words, ", ")
            for (i = 1; i <= n; i++) { sub(/[=[].*/, "", words[i]); print words[i] }
        }' <<<"$help"
}

# section TEXT NAME: the lines of one section of a rendered page, whose
# headings stand alone at the start of a line.
section() {
    awk -v name="$2" '/^[^ ]/ { inside = ($0 == name); next } inside' <<<"$1"
}

# shows TEXT OPTION: true when OPTION stands in TEXT as a word of its own
# (an option's value, a bracket, a bar or a comma may touch it).
shows() {
    local pattern
    pattern="(^|[][ |])${2}(\$|[][ |=,])"
    grep -qE -- "$pattern" <<<"$1"
}

while [ $# -gt 0 ]; do
    program="$1" page="$2"
    shift 2
    name="$(basename "$page")"
    name="${name%.*}(${name##*.})"
    options="$(listed_options "$program")" || exit 1
    if [ -z "$options" ]; then
        echo "$program --help lists no option" >&2
        exit 1
    fi
    # Bold and underlined words are overstruck in mandoc's text; a wide line
    # keeps every synopsis line and item whole.
    rendered="$(mandoc -T ascii -O width=400 "$page" | sed 's/.\x08//g')"
    synopsis="$(section "$rendered" SYNOPSIS)"
    # The items of OPTIONS are the lines that begin with an option (after
    # the list's indentation), up to the two spaces before an item's text.
    items="$(section "$rendered" OPTIONS | sed -n 's/^ *\(-[^ ].*\)$/\1/p' | sed 's/  .*//')"
    if [ -z "$synopsis" ] || [ -z "$items" ]; then
        echo "$name has no SYNOPSIS or no item in OPTIONS" >&2
        status=1
        continue
    fi
    missing=0
    while IFS= read -r option; do
        if ! shows "$synopsis" "$option"; then
            echo "$name: $option, listed by '$(basename "$program") --help', is missing from SYNOPSIS" >&2
            missing=1
        fi
        if ! shows "$items" "$option"; then
            echo "$name: $option, listed by '$(basename "$program") --help', has no item of its own in OPTIONS" >&2
            missing=1
        fi
    done <<<"$options"
    if [ "$missing" -ne 0 ]; then
        status=1
    fi
    if [ "$missing" -eq 0 ]; then
        echo "$name: SYNOPSIS and OPTIONS show every option of --help: $(tr '\n' ' ' <<<"$options")"
    fi
done
exit "$status"
