// Judging a stream: no reading or a stuck sensor fails it, and its rate, largest gap and the
// mean and spread of each axis are held against limits, as measurements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "judge/measurements.h"

namespace kivhost {

// The figures of one stream, as kivhost measured them.
struct StreamFacts {
    std::string sensor;       // display name, "Acc"; empty when no reading arrived
    size_t readings = 0;
    size_t non_finite = 0;    // readings with a NaN or an infinite value
    bool all_identical = false;
    int delay_ms = 0;         // the "delay" the module was given
    std::optional<double> rate_hz;
    std::optional<double> largest_gap_ms;
    struct Axis {
        std::string name;  // "x", "y", "z", "value"
        double mean = 0;
        double sd = 0;
    };
    std::vector<Axis> axes;
};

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

struct StreamJudgement {
    std::vector<Measurement> measurements;
    std::vector<std::string> failures;  // one line each: "no reading arrived", "sensor stuck ..."
    bool passed() const { return failures.empty(); }
};

// The platform's own tolerance for a stream's rate without limits of its own: 90 % to 220 % of
// the rate "delay" asks for.
constexpr int kDefaultMinRatePercent = 90;
constexpr int kDefaultMaxRatePercent = 220;

StreamJudgement judge_stream(const StreamFacts &figures, const StreamLimits &limits);

// An option value "z=9.7,9.9" as an axis and its range; nullopt with `error` set when it is not.
std::optional<std::pair<std::string, Range>> parse_axis_range(const std::string &text,
                                                              std::string &error);

// Checks limits for sense: finite, low <= high, rates above 0, axes the sensor may have.
// Returns the first problem, or nullopt.
std::optional<std::string> check_stream_limits(const StreamLimits &limits);

}  // namespace kivhost
