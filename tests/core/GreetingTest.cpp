/*
 * Starts a server in a temporary directory and compares the first 100 bytes a connection receives
 * with proto::kGreeting.
 */
#include <gtest/gtest.h>

#include "Protocol.hpp"
#include "TestSupport.hpp"

namespace ts = testing_support;

TEST(Greeting, IsTheExactHundredBytes)
{
    ts::TempDir dir;
    ts::ServerProcess server(dir.path());
    ts::Connection connection = ts::Connection::open();
    EXPECT_EQ(connection.receiveExactly(100), std::string(proto::kGreeting));
}
