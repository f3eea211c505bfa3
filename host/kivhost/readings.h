// Readings as the module reports them in its result texts, and the figures kivhost draws from
// a stream of them (rate, gaps, mean and spread per axis, a stuck sensor).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kivhost {

using Clock = std::chrono::steady_clock;

struct Reading {
    std::string sensor;           // display name, e.g. "Acc"
    std::vector<double> values;   // x, y, z, or the one value
    std::string calibration;      // "success", "failed", "not support", or empty
};

// Reads "Acc\nx = 0.1\ny = -0.2\nz = 9.81\ncalibration result = success \n" or
// "Bar\nvalue = 101.5\n"; nullopt for a text that holds no reading (an empty one, say).
std::optional<Reading> parse_reading(const std::string &text);

// A result text on one line: "Acc: x = 0.10000, y = -0.20000, z = 9.81000, calibration ...".
std::string one_line(const std::string &text);

struct AxisFigures {
    std::string name;  // "x", "y", "z" or "value"
    double mean;
    double sd;
};

struct StreamSummary {
    std::string sensor;
    size_t readings = 0;
    size_t unreadable = 0;   // result texts that held no reading
    double seconds = 0;      // from the start of the stream to its stop
    std::optional<double> rate_hz;       // observed, between the first and the last reading
    std::optional<double> requested_hz;  // from "delay"
    int delay_ms = 0;
    std::optional<double> largest_gap_ms;
    std::vector<AxisFigures> axes;
    bool stuck = false;      // more than one reading, all identical
    std::optional<Reading> last;
};

// Collects a stream's readings as they arrive; keeps only running figures, so a stream may
// run for hours.
class StreamStats {
  public:
    StreamStats(int delay_ms, Clock::time_point start);
    void add_text(const std::string &text, Clock::time_point at);
    StreamSummary finish(Clock::time_point stop) const;
    size_t readings() const { return count_; }
    const std::optional<Reading> &last() const { return last_; }

  private:
    int delay_ms_;
    Clock::time_point start_;
    size_t count_ = 0;
    size_t unreadable_ = 0;
    Clock::time_point first_at_{}, last_at_{};
    double largest_gap_s_ = 0;
    std::vector<double> mean_, m2_;  // Welford's running mean and squared deviations
    std::optional<Reading> first_, last_;
    bool all_identical_ = true;
};

// The lines kivhost prints at the end of a stream.
std::vector<std::string> summary_lines(const StreamSummary &summary);

}  // namespace kivhost
