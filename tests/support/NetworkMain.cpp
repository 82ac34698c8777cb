// Test entry point for suites that start servers: each test process (ctest
// runs one per test) gets a network namespace of its own before any thread
// exists, so the fixed port never collides between parallel tests.
#include <cstdio>

#include <gtest/gtest.h>

#include "TestSupport.hpp"

int main(int argc, char **argv)
{
    if (!testing_support::enterPrivateNetwork()) {
        std::fprintf(stderr, "no private network namespace: running on shared loopback, serially\n");
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
