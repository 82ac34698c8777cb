// The client as a person meets it: a real terminal (tmux, a server of the
// test's own on a socket in the test's directory), and a host of the test's
// own behind a slow link for uploads that last.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.hpp"

namespace terminal_testing {

namespace ts = testing_support;
using namespace std::chrono_literals;

// The client's host: a network namespace held open by a small process,
// linked to the test's own at a low rate (tc's notation: "2mbit"); the
// test's end is kServerAddress. Empty `why` once it stands.
class SlowHost {
public:
    static constexpr const char *kServerAddress = "10.15.0.1";

    explicit SlowHost(const std::string &rate = "2mbit");

    // The command line, run on the client's host.
    [[nodiscard]] std::vector<std::string> onHost(std::vector<std::string> argv) const;

    std::string why;
    std::string netns;

private:
    std::optional<ts::Process> holder_;
};

// A tmux server of the test's own, on a socket in the test's directory,
// with one session, "meter".
class Terminal {
public:
    Terminal(std::string tmux, std::string socket) : tmux_(std::move(tmux)), socket_(std::move(socket)) {}
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool command(std::vector<std::string> arguments, std::string &output);
    // Starts the session running `shellCommand`, in a terminal `columns`
    // wide. `environment`: NAME=VALUE for the command.
    bool start(const std::string &shellCommand, std::size_t columns, const std::vector<std::string> &environment,
               std::string &output);
    // Keys as tmux names them ("Enter", "C-c", "Up", or text).
    bool keys(const std::vector<std::string> &keys);
    std::string screen();
    // Waits until `text` is on the screen `count` times; false at the deadline.
    bool waitScreen(std::string_view text, std::chrono::milliseconds wait = 20s, std::size_t count = 1);

private:
    std::string tmux_;
    std::string socket_;
};

// tmux, or empty when it is not installed.
std::string tmuxProgram();

// A shell command line that runs `argv` in `directory` with SIGINT at its
// default, writes its exit status (130 for an end by SIGINT) to
// `statusFile`, and keeps the terminal open afterwards. Only `argv` gets a
// Ctrl-C: the shell around it ignores SIGINT, so that it outlives the
// program to tell how it ended.
std::string runRecordingStatus(const std::string &directory, const std::vector<std::string> &argv,
                               const std::string &statusFile);

// The status `runRecordingStatus` wrote, once there, within `wait`.
std::optional<std::string> waitForStatus(const std::string &statusFile, std::chrono::milliseconds wait = 20s);

// A word as the shell takes it whole.
std::string shellQuoted(const std::string &word);
// The words as one shell command line.
std::string shellLine(const std::vector<std::string> &argv);

} // namespace terminal_testing
