// The greeting goes out once, from the listener or from the serving process,
// whichever comes to it first; a send of the listener's that fails leaves it
// to the serving process.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include "Protocol.hpp"
#include "Wire.hpp"
#include "listen/ActivityBoard.hpp"

namespace {

using server::ActivityBoard;
using server::ActivitySlot;

struct SocketPair {
    wire::Fd server;
    wire::Fd client;
    SocketPair()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        server = wire::Fd{ends[0]};
        client = wire::Fd{ends[1]};
    }
    // What the client has been sent so far.
    std::string received() const
    {
        std::string text;
        char buf[512];
        for (;;) {
            const ssize_t n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                return text;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// Sends what greetingLeft leaves the serving process.
void greetAsServing(ActivitySlot *slot, int sock)
{
    std::string_view left;
    ASSERT_TRUE(server::greetingLeft(slot, proto::kGreeting, left));
    if (!left.empty()) {
        ASSERT_EQ(wire::writeAll(sock, left.data(), left.size()), static_cast<ssize_t>(left.size()));
    }
}

enum class First { Listener, Serving };

struct Order {
    const char *name;
    First first;
};

class GreetingHandOff : public ::testing::TestWithParam<Order> {};

TEST_P(GreetingHandOff, TheClientIsGreetedExactlyOnce)
{
    ActivityBoard board{2};
    SocketPair pair;
    const int index = board.take(pair.server.get());
    ASSERT_GE(index, 0);
    ActivitySlot *slot = board.slot(index);
    if (GetParam().first == First::Listener) {
        server::greetFromListener(slot, pair.server.get(), proto::kGreeting);
        greetAsServing(slot, pair.server.get());
    } else {
        greetAsServing(slot, pair.server.get());
        server::greetFromListener(slot, pair.server.get(), proto::kGreeting);
    }
    EXPECT_EQ(pair.received(), proto::kGreeting);
}

INSTANTIATE_TEST_SUITE_P(Either, GreetingHandOff,
                         ::testing::Values(Order{"ListenerFirst", First::Listener},
                                           Order{"ServingProcessFirst", First::Serving}),
                         [](const ::testing::TestParamInfo<Order> &info) { return info.param.name; });

TEST(GreetingHandOffAlone, WithoutASlotTheServingProcessGreets)
{
    SocketPair pair;
    server::greetFromListener(nullptr, pair.server.get(), proto::kGreeting);
    EXPECT_EQ(pair.received(), "");
    greetAsServing(nullptr, pair.server.get());
    EXPECT_EQ(pair.received(), proto::kGreeting);
}

TEST(GreetingHandOffAlone, AFailedSendOfTheListenersLeavesTheWholeGreetingToTheServingProcess)
{
    ActivityBoard board{1};
    SocketPair pair;
    ActivitySlot *slot = board.slot(board.take(pair.server.get()));
    pair.client.reset();
    server::greetFromListener(slot, pair.server.get(), proto::kGreeting);
    std::string_view left;
    ASSERT_TRUE(server::greetingLeft(slot, proto::kGreeting, left));
    EXPECT_EQ(left, proto::kGreeting);
}

TEST(GreetingHandOffAlone, ASlotTakenAgainStartsWithNobodyHavingGreeted)
{
    ActivityBoard board{1};
    SocketPair first;
    int index = board.take(first.server.get());
    server::greetFromListener(board.slot(index), first.server.get(), proto::kGreeting);
    board.release(index);
    SocketPair second;
    index = board.take(second.server.get());
    server::greetFromListener(board.slot(index), second.server.get(), proto::kGreeting);
    EXPECT_EQ(second.received(), proto::kGreeting);
    std::string_view left;
    ASSERT_TRUE(server::greetingLeft(board.slot(index), proto::kGreeting, left));
    EXPECT_TRUE(left.empty());
}

} // namespace
