// The order in which the server makes an upload durable, read from the
// system calls it makes: the file's data is flushed before the file gets its
// name, the directory is flushed after that, and the final "ACK" goes out
// only after both. A server that answers before the flushes can lose a file
// it has confirmed when the power fails. Checked with unnamed files and with
// the named temporary file that stands in for them, onto a fresh name and
// over an existing file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <unistd.h>

#include "UploadTestSupport.hpp"

namespace {

using namespace upload_testing;

constexpr std::string_view kTarget = "pic.jpg";

// strace from PATH; empty when there is none.
std::string findStrace()
{
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/strace";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Empty when strace can trace a child here; otherwise why not.
std::string whyStraceCannotTrace(const std::string &strace)
{
    if (strace.empty()) {
        return "strace is not installed (scripts/run-tests.sh installs it)";
    }
    ts::ProcessOptions options;
    options.stdinFromPipe = false;
    ts::Process probe({strace, "-f", "-qq", "-o", "/dev/null", "/bin/true"}, options);
    const std::optional<int> status = probe.waitExit();
    if (status != 0) {
        return "strace cannot trace a child here: " + probe.err.text();
    }
    return {};
}

// One system call as strace -ff shows it in the file of one process.
struct Call {
    std::size_t index = 0;
    std::string line;
    std::string name;
    long result = -1;

    // The quoted strings among the arguments, in order.
    [[nodiscard]] std::vector<std::string> strings() const
    {
        std::vector<std::string> found;
        for (std::size_t at = line.find('"'); at != std::string::npos;) {
            const std::size_t end = line.find('"', at + 1);
            if (end == std::string::npos) {
                break;
            }
            found.push_back(line.substr(at + 1, end - at - 1));
            at = line.find('"', end + 1);
        }
        return found;
    }
    // The first argument as a number (a descriptor), or -1.
    [[nodiscard]] long firstNumber() const
    {
        const std::size_t open = line.find('(');
        return open == std::string::npos ? -1 : std::strtol(line.c_str() + open + 1, nullptr, 10);
    }
    [[nodiscard]] bool has(std::string_view text) const { return line.find(text) != std::string::npos; }
};

std::vector<Call> readTrace(const std::string &path)
{
    std::vector<Call> calls;
    std::istringstream lines(ts::readFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t open = line.find('(');
        if (open == std::string::npos || line.starts_with("---") || line.starts_with("+++")) {
            continue;
        }
        Call call;
        call.index = calls.size();
        call.line = line;
        call.name = line.substr(0, open);
        const std::size_t equals = line.rfind(" = ");
        if (equals != std::string::npos) {
            call.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
        }
        calls.push_back(std::move(call));
    }
    return calls;
}

bool isOpen(const Call &c) { return c.name == "open" || c.name == "openat"; }
bool isFlush(const Call &c) { return c.name == "fsync" || c.name == "fdatasync"; }
bool isAck(const Call &c)
{
    return (c.name == "write" || c.name == "sendto" || c.name == "send") && c.has("\"ACK\", 3") && c.result == 3;
}
// A call that gives a file the name `target`: the second path of a rename or
// a link is the new name.
bool namesTarget(const Call &c)
{
    const bool renames = c.name == "rename" || c.name == "renameat" || c.name == "renameat2";
    const bool links = c.name == "link" || c.name == "linkat";
    const std::vector<std::string> paths = c.strings();
    return (renames || links) && c.result == 0 && paths.size() >= 2 && paths[1] == kTarget;
}

// What the order check found in the serving process's calls, by position.
struct FoundOrder {
    std::optional<std::size_t> created;     // the incoming file opened
    std::optional<std::size_t> dataFlush;   // its data flushed, before it was closed
    std::optional<std::size_t> naming;      // first call that put it under the name
    std::optional<std::size_t> dirFlush;    // the working directory flushed after the naming
    std::optional<std::size_t> finalAck;    // the last "ACK" sent
};

FoundOrder findStoreOrder(const std::vector<Call> &calls)
{
    FoundOrder order;
    long imageFd = -1;
    std::vector<long> directoryFds;
    for (const Call &c : calls) {
        if (isOpen(c) && c.result >= 0) {
            const std::vector<std::string> paths = c.strings();
            const bool temporary = !paths.empty() && paths[0].starts_with(".incoming-") && c.has("O_CREAT");
            if (c.has("O_TMPFILE") || temporary) {
                order.created = c.index;
                imageFd = c.result;
            } else if (c.has("O_DIRECTORY") && !paths.empty() && paths[0] == ".") {
                directoryFds.push_back(c.result);
            }
        } else if (isFlush(c) && c.result == 0) {
            const long fd = c.firstNumber();
            if (fd == imageFd && imageFd >= 0 && !order.dataFlush) {
                order.dataFlush = c.index;
            }
            if (order.naming && !order.dirFlush && std::find(directoryFds.begin(), directoryFds.end(), fd) != directoryFds.end()) {
                order.dirFlush = c.index;
            }
        } else if (c.name == "close") {
            const long fd = c.firstNumber();
            if (fd == imageFd) {
                imageFd = -1;
            }
            std::erase(directoryFds, fd);
        } else if (namesTarget(c) && !order.naming) {
            order.naming = c.index;
        } else if (isAck(c)) {
            order.finalAck = c.index;
        }
    }
    return order;
}

std::string describe(const std::vector<Call> &calls)
{
    std::string text = "the serving process's calls about the file and the verdicts:\n";
    for (const Call &c : calls) {
        if (isOpen(c) || isFlush(c) || isAck(c) || c.name.starts_with("rename") || c.name.starts_with("link") ||
            c.name.starts_with("unlink") || c.name == "close") {
            text += "  " + std::to_string(c.index) + ": " + c.line + "\n";
        }
    }
    return text;
}

struct OrderCase {
    const char *what;
    bool namedTemporary; // unnamed files made to fail, so the fallback is used
    bool replacing;      // an older file holds the name
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.what; }

class StoreOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    void SetUp() override
    {
        const std::string why = whyStraceCannotTrace(strace_);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        std::filesystem::create_directory(uploads_);
        if (GetParam().replacing) {
            ts::writeFile(uploads_ + "/" + std::string(kTarget), ts::randomBytes(300000, 1));
        }
        if (GetParam().namedTemporary) {
            noUnnamedFiles_.emplace(UPLOAD_NO_UNNAMED_FILES_LIB);
        }
    }

    // Runs the server under strace for one upload of `image`, then stops it;
    // returns the calls of the serving process that sent the verdicts.
    std::vector<Call> traceOneUpload(const std::string &image)
    {
        ts::ProcessOptions options;
        options.workingDirectory = uploads_;
        options.stdinFromPipe = false;
        const std::string prefix = dir_.file("trace");
        ts::Process tracer({strace_, "-ff", "-qq", "-o", prefix, ts::serverBinary()}, options);
        EXPECT_TRUE(tracer.out.waitFor("server: waiting for connections...\n", 30s)) << tracer.err.text();
        {
            ts::Connection connection = openSession();
            EXPECT_EQ(upload(connection, kTarget, image), "ACKACK") << tracer.err.text();
        }
        // The serving process ends with its connection; the listener is
        // stopped by its PID, and strace ends with its last tracee.
        const std::vector<pid_t> listener = ts::childrenOf(tracer.pid());
        EXPECT_EQ(listener.size(), 1U);
        const auto deadline = ts::Clock::now() + 30s;
        while (!listener.empty() && !ts::childrenOf(listener.front()).empty() && ts::Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        for (const pid_t pid : listener) {
            (void)::kill(pid, SIGTERM);
        }
        EXPECT_TRUE(tracer.waitExit(30s).has_value()) << "strace did not end";

        for (const std::string &name : ts::listDir(dir_.path())) {
            if (!name.starts_with("trace.")) {
                continue;
            }
            std::vector<Call> calls = readTrace(dir_.file(name));
            if (std::any_of(calls.begin(), calls.end(), isAck)) {
                return calls;
            }
        }
        ADD_FAILURE() << "no traced process sent a verdict";
        return {};
    }

    const std::string strace_ = findStrace();
    ts::TempDir dir_;
    const std::string uploads_ = dir_.file("uploads");
    std::optional<ts::ScopedPreload> noUnnamedFiles_;
};

TEST_P(StoreOrder, FlushesTheDataBeforeTheNameAndTheDirectoryBeforeTheFinalAck)
{
    const std::string image = ts::randomBytes(1000000, 2);
    const std::vector<Call> calls = traceOneUpload(image);
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(ts::readFile(uploads_ + "/" + std::string(kTarget)) == image) << "stored bytes differ";

    const FoundOrder order = findStoreOrder(calls);
    const std::string trace = describe(calls);
    ASSERT_TRUE(order.created) << "no incoming file was created\n" << trace;
    ASSERT_TRUE(order.finalAck) << trace;
    ASSERT_TRUE(order.naming) << "nothing gave the file the name " << kTarget << "\n" << trace;
    ASSERT_TRUE(order.dataFlush) << "the file's data is never flushed\n" << trace;
    EXPECT_LT(*order.dataFlush, *order.naming) << "the file has its name before its data is flushed\n" << trace;
    EXPECT_LT(*order.dataFlush, *order.finalAck) << "\"ACK\" before the data is flushed\n" << trace;
    ASSERT_TRUE(order.dirFlush) << "the directory is not flushed after the file got its name\n" << trace;
    EXPECT_LT(*order.dirFlush, *order.finalAck) << "\"ACK\" before the directory is flushed\n" << trace;
}

INSTANTIATE_TEST_SUITE_P(Store, StoreOrder,
                         ::testing::Values(OrderCase{"UnnamedFileToAFreshName", false, false},
                                           OrderCase{"UnnamedFileOverAnOlderFile", false, true},
                                           OrderCase{"NamedTemporaryToAFreshName", true, false},
                                           OrderCase{"NamedTemporaryOverAnOlderFile", true, true}),
                         [](const ::testing::TestParamInfo<OrderCase> &info) { return info.param.what; });

} // namespace
