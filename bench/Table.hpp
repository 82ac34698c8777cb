// The benchmark's table: one row per figure with its baseline, the ratio
// and the target it is held to, followed by notes on what was seen.
#pragma once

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

class Table {
public:
    // A row whose verdict is the ratio ours/baseline against `target`.
    void ratio(const std::string &figure, double ours, double baseline, const std::string &ourText,
               const std::string &baseText, Target target);
    // A row whose verdict is a condition of its own, described by `target`.
    void checked(const std::string &figure, double ours, double baseline, const std::string &ourText,
                 const std::string &baseText, const std::string &target, bool met);
    void note(const std::string &text) { notes_.push_back(text); }
    void print() const;
    [[nodiscard]] int missed() const { return missed_; }

private:
    struct Row {
        std::string figure;
        std::string ours;
        std::string baseline;
        std::string ratio;
        std::string target;
        std::string verdict;
    };

    std::string verdict(bool met);

    std::vector<Row> rows_;
    std::vector<std::string> notes_;
    int missed_ = 0;
};

} // namespace bench
