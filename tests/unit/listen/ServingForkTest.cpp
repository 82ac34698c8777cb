// A serving process is forked with the bare system call, and the listener's
// table of connections is shared with it rather than copied: what the
// listener writes after the fork reaches the child, which therefore holds no
// copied page of it.
#include <cerrno>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "listen/Admission.hpp"
#include "listen/ServingFork.hpp"

namespace {

using server::ConnectionTable;
using server::LiveConnection;

constexpr pid_t kBefore = 1111;
constexpr pid_t kAfter = 4242;

TEST(ServingFork, TheChildSeesTheTableTheListenerWritesAfterTheForkAndIsReapedAsAForkedChild)
{
    ConnectionTable table;
    LiveConnection live;
    live.pid = kBefore;
    table.push_back(live);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = server::forkServingProcess();
    ASSERT_GE(child, 0) << errno;
    if (child == 0) {
        char byte = 0;
        const bool told = ::read(go[0], &byte, 1) == 1;
        // 0: the listener's write arrived; 2: the child kept its own copy.
        ::_exit(!told ? 1 : table.front().pid == kAfter ? 0 : 2);
    }
    table.front().pid = kAfter;
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    // Only a child that ends with SIGCHLD is waited for without __WALL.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    (void)::close(go[0]);
    (void)::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the child held a copy of the table made at the fork";
}

} // namespace
