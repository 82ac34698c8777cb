// The benchmark's verdicts: a target is met or missed only when every
// repetition agrees, ratios pair the repetitions taken together, and a
// repetition of several trials counts as their median.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Table.hpp"

namespace bench {
namespace {

// One row of the judging table. The limits lie inside `target`, and `what` is printed on failure
// to tell the rows apart.
struct JudgeCase {
    const char *what;
    double low;
    double high;
    Target target;
    Verdict expected;
};

// A limit belongs to the passing side: with at most 1.0, a spread of 0.70 to 1.00 passes, while
// 1.00 to 1.20 is still within noise because its lowest value meets the target.
TEST(BenchTable, JudgesOnlyWhenTheWholeSpreadIsOnOneSide)
{
    const std::vector<JudgeCase> cases = {
        {"at most, all below", 0.70, 0.95, atMost(1.0), Verdict::Pass},
        {"at most, the highest on the limit", 0.70, 1.00, atMost(1.0), Verdict::Pass},
        {"at most, straddling", 0.90, 1.10, atMost(1.0), Verdict::WithinNoise},
        {"at most, the lowest on the limit", 1.00, 1.20, atMost(1.0), Verdict::WithinNoise},
        {"at most, all above", 1.01, 1.30, atMost(1.0), Verdict::Miss},
        {"at least, all above", 0.96, 1.10, atLeast(0.95), Verdict::Pass},
        {"at least, the lowest on the limit", 0.95, 1.10, atLeast(0.95), Verdict::Pass},
        {"at least, straddling", 0.90, 1.00, atLeast(0.95), Verdict::WithinNoise},
        {"at least, all below", 0.80, 0.94, atLeast(0.95), Verdict::Miss},
        {"no target", 0.10, 9.00, Target{}, Verdict::None},
    };
    for (const JudgeCase &c : cases) {
        // The median is just the midpoint, 0.825 for 0.70 and 0.95, and the count is 5 in each
        // row, so the rows differ only in their extremes and target.
        const Spread ratio{(c.low + c.high) / 2, c.low, c.high, 5};
        EXPECT_EQ(judge(ratio, c.target), c.expected) << c.what;
    }
    EXPECT_EQ(judge(Spread{}, atMost(1.0)), Verdict::WithinNoise) << "nothing measured is no verdict";
}

TEST(BenchTable, PairsTheRepetitionsTakenTogether)
{
    // Each baseline repetition is twice its own: paired, every ratio is
    // 0.5, though the series overlap.
    const Spread paired = ratioSpread({1, 2, 4}, {2, 4, 8});
    EXPECT_DOUBLE_EQ(paired.median, 0.5);
    EXPECT_DOUBLE_EQ(paired.low, 0.5);
    EXPECT_DOUBLE_EQ(paired.high, 0.5);
    EXPECT_EQ(paired.count, 3U);

    // Unequal series are held against each other as wholes.
    const Spread whole = ratioSpread({2, 3, 4}, {1, 2});
    // Lowest over highest baseline, then highest over lowest: 2/2 = 1 and 4/1 = 4. The count is
    // that of the shorter series, 2.
    EXPECT_DOUBLE_EQ(whole.low, 2.0 / 2);
    EXPECT_DOUBLE_EQ(whole.high, 4.0 / 1);
    EXPECT_EQ(whole.count, 2U);

    EXPECT_EQ(ratioSpread({1}, {}).count, 0U);
    // One zero discards the whole spread, even though the first pair, 1/1, could be divided.
    EXPECT_EQ(ratioSpread({1, 2}, {1, 0}).count, 0U) << "a zero baseline gives no ratio";
}

TEST(BenchTable, SpreadIsMedianAndExtremes)
{
    // The input is unsorted on purpose, since the extremes must come from the values and not from
    // their positions.
    const Spread odd = spreadOf({5, 1, 3});
    EXPECT_DOUBLE_EQ(odd.median, 3);
    EXPECT_DOUBLE_EQ(odd.low, 1);
    EXPECT_DOUBLE_EQ(odd.high, 5);
    EXPECT_DOUBLE_EQ(spreadOf({4, 1, 3, 2}).median, 2.5);
}

// Groups are cut in the order given: {1, 100, 2} yields 2 and {3, 4, 5} yields 4.
TEST(BenchTable, ARepetitionIsTheMedianOfItsTrials)
{
    // One stall among a repetition's trials does not move it.
    EXPECT_EQ(groupMedians({1, 100, 2, 3, 4, 5}, 3), (std::vector<double>{2, 4}));
    EXPECT_EQ(groupMedians({1, 2, 9}, 2), (std::vector<double>{1.5, 9})) << "a short last group";
    EXPECT_EQ(groupMedians({7, 8}, 1), (std::vector<double>{7, 8}));
    EXPECT_EQ(groupMedians({7, 8}, 0), (std::vector<double>{7, 8})) << "no group is a group of one";
}

TEST(BenchTable, RowsShowSpreadAndCountAndOnlyAMissCounts)
{
    Table table;
    // The paired ratios are 0.50 and 0.60, all below the limit; the noise row gives 0.50 and 1.50,
    // the miss row 1.50 and 2.00.
    table.ratio("clear pass", {0.010, 0.012}, {0.020, 0.020}, kMs, "base", atMost(1.0));
    table.ratio("noise", {0.010, 0.030}, {0.020, 0.020}, kMs, "base", atMost(1.0));
    table.ratio("clear miss", {0.030, 0.040}, {0.020, 0.020}, kMs, "base", atMost(1.0));
    EXPECT_EQ(table.missed(), 1);
    testing::internal::CaptureStdout();
    table.print();
    // Capturing ends before the checks, so their own failure output reaches the console.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("| clear pass | 11.00 ms (10.00-12.00) | 20.00 ms (20.00-20.00) base | 0.55x (0.50-0.60) | 2 | "
                       "<= 1.00x | pass |"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("| noise |"), std::string::npos);
    EXPECT_NE(out.find("| 2 | <= 1.00x | within noise |"), std::string::npos) << out;
    EXPECT_NE(out.find("| 2 | <= 1.00x | MISS |"), std::string::npos) << out;
    // 0.50-1.50 around 1.00 is the widest of the three.
    EXPECT_NE(out.find("widest spread of a ratio held to a target: 100 % of its median (noise)"), std::string::npos)
        << out;
}

} // namespace
} // namespace bench
