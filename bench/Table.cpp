#include "Table.hpp"

#include <cstdio>

namespace bench {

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

std::string Table::verdict(bool met)
{
    if (!met) {
        ++missed_;
    }
    return met ? "pass" : "MISS";
}

void Table::ratio(const std::string &figure, double ours, double baseline, const std::string &ourText,
                  const std::string &baseText, Target target)
{
    const double r = baseline > 0 ? ours / baseline : 0;
    Row row{figure, ourText, baseText, fixed(r, "%.2fx"), "-", "-"};
    if (target.bound == Target::Bound::AtMost) {
        row.target = fixed(target.limit, "<= %.2gx");
        row.verdict = verdict(r <= target.limit);
    } else if (target.bound == Target::Bound::AtLeast) {
        row.target = fixed(target.limit, ">= %.2gx");
        row.verdict = verdict(r >= target.limit);
    }
    rows_.push_back(row);
}

void Table::checked(const std::string &figure, double ours, double baseline, const std::string &ourText,
                    const std::string &baseText, const std::string &target, bool met)
{
    const double r = baseline > 0 ? ours / baseline : 0;
    rows_.push_back({figure, ourText, baseText, fixed(r, "%.2fx"), target, verdict(met)});
}

void Table::print() const
{
    std::printf("| figure | ours | baseline | ours/baseline | target | verdict |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row &r : rows_) {
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(), r.baseline.c_str(),
                    r.ratio.c_str(), r.target.c_str(), r.verdict.c_str());
    }
    std::printf("\n");
    for (const std::string &n : notes_) {
        std::printf("%s\n", n.c_str());
    }
}

} // namespace bench
