// The benchmark's table: one row per figure with its baseline, the ratio
// and the target it is held to, followed by notes on what was seen. Every
// figure is a series of repetitions, so every row shows its median, its
// spread (lowest to highest repetition) and how many repetitions it rests
// on; a target is met or missed only when the whole spread of the ratio lies
// on one side of it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

struct Target {
    enum class Bound { None, AtMost, AtLeast };
    Bound bound = Bound::None;
    double limit = 0;
};
inline Target atMost(double limit) { return {Target::Bound::AtMost, limit}; }
inline Target atLeast(double limit) { return {Target::Bound::AtLeast, limit}; }

std::string ms(double seconds);
std::string kib(double value);
std::string perSecond(double value);
std::string fixed(double value, const char *format);

// The median of a series and its extremes.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
    std::size_t count = 0;
};
Spread spreadOf(std::vector<double> values);

// The ratio ours/baseline per repetition. Repetitions were taken in turn,
// so the i-th of each series belong together; series of unequal length
// (or an empty one) are held against each other as wholes: the spread then
// runs from the lowest ours over the highest baseline to the highest ours
// over the lowest baseline.
Spread ratioSpread(const std::vector<double> &ours, const std::vector<double> &baseline);

enum class Verdict { None, Pass, Miss, WithinNoise };
// Pass or Miss only when the whole spread of the ratio is on one side of the
// target; a spread that straddles it is noise, not news.
Verdict judge(const Spread &ratio, Target target);
const char *verdictText(Verdict verdict);

// The median of each run of `group` consecutive values: a repetition made
// of several trials taken in turn counts as the median of its trials.
std::vector<double> groupMedians(const std::vector<double> &trials, int group);

// How a row's figures are written: scaled, in `number`'s format, the unit
// after the median only.
struct Unit {
    double scale;
    const char *number;
    const char *suffix;
};
inline constexpr Unit kMs{1000, "%.2f", " ms"};
inline constexpr Unit kKib{1, "%.0f", " KiB"};
inline constexpr Unit kPerSecond{1, "%.0f", " /s"};
inline constexpr Unit kMicroseconds{1, "%.0f", " us"};
inline constexpr Unit kMib{1, "%.1f", " MiB"};

class Table {
public:
    // A row whose verdict is the ratio ours/baseline against `target`;
    // `baseLabel` names the baseline.
    void ratio(const std::string &figure, const std::vector<double> &ours, const std::vector<double> &baseline,
               Unit unit, const std::string &baseLabel, Target target);
    // A row whose verdict is a condition of its own, described by `target`.
    void checked(const std::string &figure, const std::vector<double> &ours, const std::vector<double> &baseline,
                 Unit unit, const std::string &baseLabel, const std::string &target, bool met);
    void note(const std::string &text) { notes_.push_back(text); }
    void print() const;
    [[nodiscard]] int missed() const { return missed_; }

private:
    struct Row {
        std::string figure;
        std::string ours;
        std::string baseline;
        std::string ratio;
        std::string count;
        std::string target;
        std::string verdict;
    };

    void add(Row row, const Spread &ratio, Verdict verdict);

    std::vector<Row> rows_;
    std::vector<Spread> ratios_;
    std::vector<std::string> notes_;
    int missed_ = 0;
};

} // namespace bench
