/*
 * Reduces series of repetitions to medians, spreads and ratios, judges the ratios against targets
 * and prints the result as a Markdown table. A row is formatted when it is added, and its ratio is
 * also kept as numbers in a second vector at the same index, which the printing needs to find the
 * widest spread. Nothing is written before print(), which puts the notes after the table.
 */
#include "Table.hpp"

#include <algorithm>
#include <cstdio>

namespace bench {
namespace {

// With kMs, a median of 0.0125 s between 0.012 and 0.014 becomes "12.50 ms (12.00-14.00)".
std::string withSpread(const Spread &s, Unit unit)
{
    if (s.count == 0) {
        return "-";
    }
    const auto number = [&](double v) { return fixed(v * unit.scale, unit.number); };
    return number(s.median) + unit.suffix + " (" + number(s.low) + "-" + number(s.high) + ")";
}

std::string times(double value) { return fixed(value, "%.2fx"); }

std::string ratioText(const Spread &s)
{
    if (s.count == 0) {
        return "-";
    }
    return times(s.median) + " (" + fixed(s.low, "%.2f") + "-" + fixed(s.high, "%.2f") + ")";
}

// print() recognises a row without a target by this exact "-", so the two must stay the same.
std::string targetText(Target target)
{
    switch (target.bound) {
    case Target::Bound::AtMost:
        return fixed(target.limit, "<= %.2fx");
    case Target::Bound::AtLeast:
        return fixed(target.limit, ">= %.2fx");
    case Target::Bound::None:
        break;
    }
    return "-";
}

} // namespace

// `format` must take exactly one double, with a literal percent sign written as %%. Text beyond
// 159 characters is cut.
std::string fixed(double value, const char *format)
{
    // Room for the longest figure the table formats.
    constexpr std::size_t kTextSize = 160;
    char text[kTextSize];
    (void)std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string ms(double seconds) { return fixed(seconds * 1000, "%.2f ms"); }
std::string kib(double value) { return fixed(value, "%.0f KiB"); }
std::string perSecond(double value) { return fixed(value, "%.0f /s"); }

// Takes a copy because it sorts. An even count averages the middle two: {4, 1, 3, 2} gives median
// 2.5, low 1, high 4. An empty series gives count 0, which the callers print as "-".
Spread spreadOf(std::vector<double> values)
{
    Spread s;
    s.count = values.size();
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    s.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

Spread ratioSpread(const std::vector<double> &ours, const std::vector<double> &baseline)
{
    const auto positive = [](double v) { return v > 0; };
    // An empty series or a baseline value that is not above zero gives count 0, so nothing is
    // divided by zero.
    if (ours.empty() || baseline.empty() || !std::ranges::all_of(baseline, positive)) {
        return {};
    }
    // Pairing cancels what slowed both sides of a repetition: {10, 20} over {5, 10} gives 2 and 2,
    // no spread at all.
    if (ours.size() == baseline.size()) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            ratios.push_back(ours[i] / baseline[i]);
        }
        return spreadOf(ratios);
    }
    // For {2, 4, 6} over {1, 2} the median is 4 / 1.5, about 2.67, the spread 2 / 2 = 1 to 6 / 1 =
    // 6, and the count 2.
    const Spread o = spreadOf(ours);
    const Spread b = spreadOf(baseline);
    return {o.median / b.median, o.low / b.high, o.high / b.low, std::min(o.count, b.count)};
}

Verdict judge(const Spread &ratio, Target target)
{
    if (target.bound == Target::Bound::None) {
        return Verdict::None;
    }
    if (ratio.count == 0) {
        return Verdict::WithinNoise;
    }
    const bool atMost = target.bound == Target::Bound::AtMost;
    // "met" is the side of the target the ratio should be on.
    const bool allMet = atMost ? ratio.high <= target.limit : ratio.low >= target.limit;
    const bool allMissed = atMost ? ratio.low > target.limit : ratio.high < target.limit;
    if (allMet) {
        return Verdict::Pass;
    }
    return allMissed ? Verdict::Miss : Verdict::WithinNoise;
}

const char *verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Pass:
        return "pass";
    case Verdict::Miss:
        return "MISS";
    case Verdict::WithinNoise:
        return "within noise";
    case Verdict::None:
        break;
    }
    return "-";
}

// The last group may be shorter: {5, 1, 3, 8, 2} in groups of 3 gives {3, 5}. A group below 1 is
// taken as 1, since a step of 0 would never end the loop.
std::vector<double> groupMedians(const std::vector<double> &trials, int group)
{
    const auto size = static_cast<std::size_t>(std::max(1, group));
    std::vector<double> medians;
    for (std::size_t at = 0; at < trials.size(); at += size) {
        const auto end = trials.begin() + static_cast<std::ptrdiff_t>(std::min(trials.size(), at + size));
        medians.push_back(spreadOf({trials.begin() + static_cast<std::ptrdiff_t>(at), end}).median);
    }
    return medians;
}

// Both vectors grow here together, which keeps their indexes matched. The verdict text is filled
// in here, so callers leave it empty.
void Table::add(Row row, const Spread &ratio, Verdict verdict)
{
    ratios_.push_back(ratio);
    if (verdict == Verdict::Miss) {
        ++missed_;
    }
    row.verdict = verdictText(verdict);
    rows_.push_back(std::move(row));
}

void Table::ratio(const std::string &figure, const std::vector<double> &ours, const std::vector<double> &baseline,
                  Unit unit, const std::string &baseLabel, Target target)
{
    const Spread r = ratioSpread(ours, baseline);
    add({figure, withSpread(spreadOf(ours), unit), withSpread(spreadOf(baseline), unit) + " " + baseLabel,
         ratioText(r), std::to_string(r.count), targetText(target), ""},
        r, judge(r, target));
}

// The ratio is only shown; `met` alone decides, so the verdict is a pass or a miss even where the
// ratio is "-".
void Table::checked(const std::string &figure, const std::vector<double> &ours, const std::vector<double> &baseline,
                    Unit unit, const std::string &baseLabel, const std::string &target, bool met)
{
    const Spread r = ratioSpread(ours, baseline);
    add({figure, withSpread(spreadOf(ours), unit), withSpread(spreadOf(baseline), unit) + " " + baseLabel,
         ratioText(r), std::to_string(r.count), target, ""},
        r, met ? Verdict::Pass : Verdict::Miss);
}

void Table::print() const
{
    std::printf("| figure | ours: median (spread) | baseline: median (spread) | ours/baseline: median (spread) | N | "
                "target | verdict |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Row &r : rows_) {
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.count.c_str(), r.target.c_str(), r.verdict.c_str());
    }
    std::printf("\n");
    // How sure the verdicts are: the widest spread of a ratio held to a
    // target, relative to its median.
    const Row *widest = nullptr;
    double widestShare = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Spread &r = ratios_[i];
        // A ratio of 0.90-1.20 around a median of 1.00 has a share of 0.30, printed as 30 %. The
        // >= lets a row with no spread be chosen too, and the later row wins a tie.
        if (rows_[i].target != "-" && r.count > 0 && r.median > 0 && (r.high - r.low) / r.median >= widestShare) {
            widestShare = (r.high - r.low) / r.median;
            widest = &rows_[i];
        }
    }
    if (widest != nullptr) {
        std::printf("widest spread of a ratio held to a target: %.0f %% of its median (%s)  \n", widestShare * 100,
                    widest->figure.c_str());
    }
    for (const std::string &n : notes_) {
        std::printf("%s  \n", n.c_str());
    }
}

} // namespace bench
