#!/usr/bin/env bash
# The server's folders and the way their includes point: a folder includes
# only its own rooms and those of the folders below it, and no room
# includes itself round a circle of includes. Prints each wrong include and
# exits 1 when there is one.
#
#   the program (Server.cpp, Options.*)
#   listen          the accept loop, its signals, admission, places, the board
#   proxy, agent    the balancer's header; the balancer's agent check
#   session         a serving process
#   store           an upload's file, its commit, temporaries, the probe
#   log             the operator's log
#   core            what every neighbourhood uses
#
# usage: scripts/check-layering.sh [repository]
set -euo pipefail

repo="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
cd "$repo/Server"

# rank FOLDER: its height; folders of one height must not include each other.
rank() {
    case "$1" in
    core) echo 0 ;;
    log) echo 1 ;;
    store) echo 2 ;;
    session) echo 3 ;;
    proxy | agent) echo 4 ;;
    listen) echo 5 ;;
    .) echo 6 ;;
    *) echo "" ;;
    esac
}

status=0
edges="$(mktemp)"
trap 'rm -f "$edges"' EXIT

while IFS= read -r file; do
    file="${file#./}"
    folder="$(dirname "$file")"
    own="$(rank "$folder")"
    if [ -z "$own" ]; then
        echo "$file: in a folder the layering does not know (add it to $0)"
        status=1
        continue
    fi
    while IFS= read -r included; do
        # Headers of Common/ and of the system are below every folder.
        if [ -f "$included" ]; then
            target="$(dirname "$included")"
        elif [ -f "Common/$included" ] || [ -f "../Common/$included" ]; then
            continue
        else
            echo "$file: includes \"$included\", which names no room of the server or of Common/"
            status=1
            continue
        fi
        echo "$file $included" >>"$edges"
        if [ "$target" = "$folder" ]; then
            continue
        fi
        other="$(rank "$target")"
        if [ -z "$other" ] || [ "$other" -ge "$own" ]; then
            echo "$file: includes \"$included\": $folder may include only its own folder and those below it"
            status=1
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find . -name '*.[ch]pp' | sort)

# A circle of includes, within a folder or across: tsort names its rooms.
if ! tsort "$edges" >/dev/null 2>"$edges.loop"; then
    echo "includes in a circle:"
    sed 's/^tsort: [^:]*: input contains a loop:$/  a circle through:/; s/^tsort: /    /' "$edges.loop"
    status=1
fi
rm -f "$edges.loop"

if [ "$status" -eq 0 ]; then
    echo "layering: every include points down"
fi
exit "$status"
