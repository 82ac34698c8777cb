#include "TerminalSupport.hpp"

#include <thread>

namespace terminal_testing {

SlowHost::SlowHost(const std::string &rate)
{
    const std::string ip = ts::findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"});
    const std::string tc = ts::findProgram({"/usr/sbin/tc", "/sbin/tc", "/usr/bin/tc"});
    if (!ts::inPrivateNetwork()) {
        why = "needs a network namespace of its own for its links";
        return;
    }
    if (ip.empty() || tc.empty()) {
        why = "iproute2's ip and tc are not installed";
        return;
    }
    holder_.emplace(std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "echo ready && read _"});
    if (!holder_->out.waitFor("ready\n", 20s)) {
        why = "cannot make a network namespace: " + holder_->err.text();
        return;
    }
    netns = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
    std::string output;
    const std::vector<std::vector<std::string>> here = {
        {ip, "link", "add", "name", "slow0", "type", "veth", "peer", "name", "eth0", "netns",
         std::to_string(holder_->pid())},
        {ip, "addr", "add", std::string(kServerAddress) + "/24", "dev", "slow0"},
        {ip, "link", "set", "slow0", "up"},
    };
    for (const auto &command : here) {
        if (!ts::runToEnd(command, &output)) {
            why = "cannot make the link: " + output;
            return;
        }
    }
    const std::string setUp = ip + " link set lo up && " + ip + " addr add 10.15.0.2/24 dev eth0 && " + ip +
                              " link set eth0 up && " + tc + " qdisc add dev eth0 root tbf rate " + rate +
                              " burst 16kb latency 400ms";
    if (!ts::runToEnd(onHost({"/bin/sh", "-c", setUp}), &output)) {
        why = "cannot slow the link: " + output;
    }
}

std::vector<std::string> SlowHost::onHost(std::vector<std::string> argv) const
{
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=" + netns, "--"});
    return argv;
}

Terminal::~Terminal()
{
    std::string ignored;
    (void)command({"kill-server"}, ignored);
}

bool Terminal::command(std::vector<std::string> arguments, std::string &output)
{
    arguments.insert(arguments.begin(), {tmux_, "-S", socket_, "-f", "/dev/null"});
    return ts::runToEnd(arguments, &output);
}

bool Terminal::start(const std::string &shellCommand, std::size_t columns,
                     const std::vector<std::string> &environment, std::string &output)
{
    std::vector<std::string> arguments{"new-session", "-d", "-s", "meter", "-x", std::to_string(columns), "-y", "40"};
    for (const std::string &variable : environment) {
        arguments.insert(arguments.end(), {"-e", variable});
    }
    arguments.push_back(shellCommand);
    return command(arguments, output);
}

bool Terminal::keys(const std::vector<std::string> &keys)
{
    std::vector<std::string> arguments{"send-keys", "-t", "meter"};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    std::string output;
    return command(arguments, output);
}

std::string Terminal::screen()
{
    std::string shown;
    (void)command({"capture-pane", "-p", "-t", "meter"}, shown);
    return shown;
}

bool Terminal::waitScreen(std::string_view text, std::chrono::milliseconds wait, std::size_t count)
{
    const auto deadline = ts::Clock::now() + wait;
    for (;;) {
        const std::string shown = screen();
        std::size_t found = 0;
        for (std::size_t at = shown.find(text); at != std::string::npos; at = shown.find(text, at + text.size())) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        if (ts::Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

std::string tmuxProgram() { return ts::findProgram({"/usr/bin/tmux", "/bin/tmux"}); }

std::string runRecordingStatus(const std::string &directory, const std::vector<std::string> &argv,
                               const std::string &statusFile)
{
    return "cd " + shellQuoted(directory) + " && trap '' INT && env --default-signal=INT " + shellLine(argv) +
           "; echo $? >" + shellQuoted(statusFile) + "; sleep 300";
}

std::optional<std::string> waitForStatus(const std::string &statusFile, std::chrono::milliseconds wait)
{
    const auto deadline = ts::Clock::now() + wait;
    for (;;) {
        // Written whole by one echo; a line without its newline is still
        // being written.
        const std::string status = ts::fileExists(statusFile) ? ts::readFile(statusFile) : "";
        if (!status.empty() && status.back() == '\n') {
            return status.substr(0, status.size() - 1);
        }
        if (ts::Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string shellQuoted(const std::string &word)
{
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string shellLine(const std::vector<std::string> &argv)
{
    std::string line;
    for (const std::string &word : argv) {
        line += (line.empty() ? "" : " ") + shellQuoted(word);
    }
    return line;
}

} // namespace terminal_testing
