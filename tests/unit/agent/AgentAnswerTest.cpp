// What the server tells a balancer's agent check, from what it knows.
#include <gtest/gtest.h>

#include "agent/AgentCheck.hpp"

namespace {

using server::AgentAnswer;

TEST(AgentAnswer, StoppingDrainsWhateverTheStoreSaysElseAFailedOrLateProbeIsDown)
{
    struct Case {
        bool stopping;
        bool lastProbeFailed;
        bool probeOverdue;
        AgentAnswer answer;
        std::string_view line;
    };
    const Case cases[] = {
        {false, false, false, AgentAnswer::Up, "up\n"},
        {false, true, false, AgentAnswer::Down, "down\n"},
        {false, false, true, AgentAnswer::Down, "down\n"},
        {false, true, true, AgentAnswer::Down, "down\n"},
        {true, false, false, AgentAnswer::Drain, "drain\n"},
        {true, true, false, AgentAnswer::Drain, "drain\n"},
        {true, false, true, AgentAnswer::Drain, "drain\n"},
    };
    for (const Case &c : cases) {
        const AgentAnswer answer = server::decideAgentAnswer(c.stopping, c.lastProbeFailed, c.probeOverdue);
        EXPECT_EQ(answer, c.answer) << c.stopping << c.lastProbeFailed << c.probeOverdue;
        EXPECT_EQ(server::agentLine(answer), c.line);
    }
}

} // namespace
