// Judging a stream: no reading or a stuck sensor fails it, and its rate, largest gap and the
// mean and spread of each axis are held against limits, as measurements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "judge/measurements.h"
#include "judge/readings.h"

namespace kivhost {

using Range = std::pair<double, double>;

struct StreamLimits {
    std::optional<double> min_rate_hz;
    std::optional<double> max_rate_hz;
    std::optional<double> max_gap_ms;
    std::map<std::string, Range> mean;  // per axis
    std::map<std::string, Range> sd;

    bool empty() const {
        return !min_rate_hz && !max_rate_hz && !max_gap_ms && mean.empty() && sd.empty();
    }
};

// The rules a stream is judged by. The first three need no limit; the others are a figure
// against the limits its item gives (or the default rate window).
enum class StreamRule {
    NoReading,       // "no reading arrived"
    StuckNotFinite,  // "sensor stuck: all 250 readings not finite"
    StuckIdentical,  // "sensor stuck: all 250 readings identical"
    OutsideLimits,   // a figure outside its limits: "rate = 12.50000 outside [45.00000, ...] Hz"
    NotMeasured,     // a figure with limits that could not be measured
};

// The rule's name in the JSON report: "no_reading", "stuck_not_finite", ...
const char *stream_rule_name(StreamRule rule);
std::optional<StreamRule> stream_rule_named(const std::string &name);
// A rule about the stream as a whole, not one of its figures against limits.
bool stream_rule_whole(StreamRule rule);
// The rule whose text this is (reports of format 1 kept only the texts).
StreamRule stream_rule_of_text(const std::string &text);

// A rule the stream broke, with the line that says how.
struct StreamFailure {
    StreamRule rule;
    std::string text;

    bool whole_stream() const { return stream_rule_whole(rule); }
    bool operator==(const StreamFailure &other) const { return rule == other.rule && text == other.text; }
};

struct StreamJudgement {
    std::vector<Measurement> measurements;
    std::vector<StreamFailure> failures;
    bool passed() const { return failures.empty(); }
    // The failures' texts joined by "; ".
    std::string failure_text() const;
};

// The platform's own tolerance for a stream's rate without limits of its own: 90 % to 220 % of
// the rate "delay" asks for.
constexpr int kDefaultMinRatePercent = 90;
constexpr int kDefaultMaxRatePercent = 220;

StreamJudgement judge_stream(const StreamSummary &stream, const StreamLimits &limits);

// An option value "z=9.7,9.9" as an axis and its range; nullopt with `error` set when it is not.
std::optional<std::pair<std::string, Range>> parse_axis_range(const std::string &text,
                                                              std::string &error);

// Checks limits for sense: finite, low <= high, rates above 0, axes the sensor may have.
// Returns the first problem, or nullopt.
std::optional<std::string> check_stream_limits(const StreamLimits &limits);

}  // namespace kivhost
