# Reads one `strace -f` log twice (pass the file name twice) and prints the
# names of the system calls made by the server: by every process that
# executed the program `server` (from its execve on) and by every process
# forked from one, as long as it executes nothing else. The address families
# of the sockets it created follow as lines "family AF_...".
#
# Lines look like
#   PID name(args) = result
#   PID name(args <unfinished ...>
#   PID <... name resumed>rest) = result
# and "PID --- SIG... ---" or "PID +++ exited ... +++" for signals and ends.

function callName(line,    rest) {
    rest = line
    sub(/^[0-9]+ +/, "", rest)
    if (rest ~ /^<\.\.\. [a-z0-9_]+ resumed>/) {
        sub(/^<\.\.\. /, "", rest)
        sub(/ resumed>.*/, "", rest)
        return rest
    }
    if (match(rest, /^[a-z_][a-z0-9_]*\(/)) {
        return substr(rest, 1, RLENGTH - 1)
    }
    return ""
}

function result(line) {
    if (match(line, /= -?[0-9]+( .*)?$/)) {
        line = substr(line, RSTART + 2)
        sub(/ .*/, "", line)
        return line
    }
    return ""
}

function firstString(line) {
    if (match(line, /"[^"]*"/)) {
        return substr(line, RSTART + 1, RLENGTH - 2)
    }
    return ""
}

# The program a process runs at the end of the log: its own last execve, or
# its parent's when it executed nothing.
function finalProgram(pid,    depth) {
    for (depth = 0; depth < 1000; depth++) {
        if (pid in program) {
            return program[pid]
        }
        if (!(pid in parent)) {
            return ""
        }
        pid = parent[pid]
    }
    return ""
}

{
    pid = $1
    name = callName($0)
}

# Pass 1: who forked whom, and who executed what.
FNR == NR {
    if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
        child = result($0)
        if (child + 0 > 0) {
            parent[child] = pid
        }
    } else if (name == "execve") {
        if ($0 !~ /^[0-9]+ +<\.\.\./) {
            pendingExec[pid] = firstString($0)
        }
        if (result($0) == "0" && (pid in pendingExec)) {
            program[pid] = pendingExec[pid]
            execLine[pid] = FNR
        }
    }
    next
}

# Pass 2: the calls of server processes.
name != "" {
    if (pid in program) {
        serving = program[pid] == server && FNR >= execLine[pid]
    } else {
        serving = finalProgram(pid) == server
    }
    if (serving) {
        calls[name] = 1
        processes[pid] = 1
        if (name == "socket" && match($0, /socket\(AF_[A-Z0-9]+/)) {
            families[substr($0, RSTART + 7, RLENGTH - 7)] = 1
        }
    }
}

END {
    for (name in calls) {
        print name
    }
    for (family in families) {
        print "family " family
    }
    count = 0
    for (pid in processes) {
        count++
    }
    printf "%d\n", count > "/dev/stderr"
}
