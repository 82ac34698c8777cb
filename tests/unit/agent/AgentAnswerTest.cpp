// What the server tells a balancer's agent check, from what it knows: a
// stopping server's weight of 0% is undone by the next listener's "up 100%"
// (never "drain", which only "ready" undoes, and "ready" would lift an
// operator's drain too).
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
        {false, false, false, AgentAnswer::Up, "up 100%\n"},
        {false, true, false, AgentAnswer::Down, "down\n"},
        {false, false, true, AgentAnswer::Down, "down\n"},
        {false, true, true, AgentAnswer::Down, "down\n"},
        {true, false, false, AgentAnswer::Drain, "0%\n"},
        {true, true, false, AgentAnswer::Drain, "0%\n"},
        {true, false, true, AgentAnswer::Drain, "0%\n"},
    };
    for (const Case &c : cases) {
        const AgentAnswer answer = server::decideAgentAnswer(c.stopping, c.lastProbeFailed, c.probeOverdue);
        EXPECT_EQ(answer, c.answer) << c.stopping << c.lastProbeFailed << c.probeOverdue;
        EXPECT_EQ(server::agentLine(answer), c.line);
    }
}

} // namespace
