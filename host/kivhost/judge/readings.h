// Readings as the module reports them in its result texts, and the running figures kivhost
// draws from a stream of them (rate, gaps, mean and spread per axis, non-finite values, a
// stuck sensor). Parsing and the figures allocate nothing: they run once per streamed reading
// on the module's worker thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivhost {

using Clock = std::chrono::steady_clock;

inline int64_t to_ns(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Reading {
    char sensor[16];       // display name, e.g. "Acc"
    int count;             // 3 axes, or the one value
    double values[3];      // x, y, z, or the one value first
    char calibration[16];  // "success", "failed", "not support", or empty
    // Where each value stands in the text it was read from, as the module printed it
    // ("-39.59941"); a length of 0 when the reading was not read from a text.
    uint16_t value_at[3];
    uint16_t value_length[3];
};

// Reads "Acc\nx = 0.1\ny = -0.2\nz = 9.81\ncalibration result = success \n" or
// "Bar\nvalue = 101.5\n"; false for a text that holds no reading (an empty one, say). The
// module's own form (its "%5.5f" numbers, no blanks but its own) is read in one pass; any
// other text that holds a reading gives the same values through a slower general reading.
bool parse_reading(const char *text, size_t length, Reading &out);

// A result text on one line: "Acc: x = 0.10000, y = -0.20000, z = 9.81000, calibration ...".
std::string one_line(std::string_view text);

// The running figures of a stream but its first and last readings. Plain data: a copy is a
// consistent snapshot.
struct RunningFigures {
    uint64_t readings = 0;    // result texts that held a reading
    uint64_t unreadable = 0;  // result texts that did not
    uint64_t nonfinite = 0;   // readings with a NaN or infinite value
    int64_t first_ns = 0, last_ns = 0;
    double largest_gap_s = 0;
    int axes = 0;
    uint64_t finite[3] = {0, 0, 0};     // per axis, the values the mean and spread cover
    double mean[3] = {0, 0, 0}, m2[3] = {0, 0, 0};  // Welford's running mean and squares
    double min[3] = {0, 0, 0}, max[3] = {0, 0, 0};  // of the finite values
    bool all_identical = true;  // every reading equal to the first (NaN equals NaN here)

    // `first` is the stream's first reading: `reading` itself when it is the first.
    void add(const Reading &reading, const Reading &first, int64_t at_ns);
    void add_unreadable() { ++unreadable; }
};

// Running figures of a stream. Plain data: a copy is a consistent snapshot.
struct StreamFigures : RunningFigures {
    Reading first{}, last{};

    void add(const Reading &reading, int64_t at_ns);
};

struct AxisFigures {
    std::string name;  // "x", "y", "z" or "value"
    double mean;       // over the axis's finite values; NaN when there were none
    double sd;
    double min;        // likewise; NaN when there were none
    double max;
};

struct StreamSummary {
    std::string sensor;
    uint64_t readings = 0;
    uint64_t unreadable = 0;
    uint64_t nonfinite = 0;
    double seconds = 0;                  // from the start of the stream to its stop
    std::optional<double> rate_hz;       // observed, between the first and the last reading
    std::optional<double> requested_hz;  // from "delay"
    int delay_ms = 0;
    std::optional<double> largest_gap_ms;
    std::vector<AxisFigures> axes;
    bool stuck = false;  // every reading non-finite, or more than one and all identical
    std::optional<Reading> last;
};

StreamSummary summarize(const StreamFigures &figures, int delay_ms, double seconds);

// The lines kivhost prints at the end of a stream.
std::vector<std::string> summary_lines(const StreamSummary &summary);

}  // namespace kivhost
