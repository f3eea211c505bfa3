// Parsing the module's result texts into readings and summing up a stream of them.
#include "readings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kivhost {

// Newline is not in the set because the callers split the text with getline first. Text that is
// all blanks gives "", which the callers test with empty().
static std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads the first line as the sensor name and each later line as "key = value". The axes must come
// in the order x, y, z, and a blank line after the name makes the whole text unreadable because it
// holds no " = ".
std::optional<Reading> parse_reading(const std::string &text) {
    std::istringstream in(text);
    std::string line;
    Reading reading;
    if (!std::getline(in, line) || trim(line).empty()) return std::nullopt;
    reading.sensor = trim(line);
    bool single = false;
    while (std::getline(in, line)) {
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) return std::nullopt;
        std::string key = line.substr(0, eq);
        std::string value = trim(line.substr(eq + 3));
        // Handled before the axis checks, so this line may stand anywhere after the name and does
        // not count as a value.
        if (key == "calibration result") {
            reading.calibration = value;
            continue;
        }
        static const char *const axes[] = {"x", "y", "z"};
        // The number of values read so far is the index of the axis due next: after x and y the
        // size is 2, so only "z" is accepted. A repeated or swapped axis therefore fails.
        bool is_axis = reading.values.size() < 3 && key == axes[reading.values.size()];
        bool is_value = key == "value" && reading.values.empty();
        if ((!is_axis && !is_value) || single) return std::nullopt;
        char *end = nullptr;
        double number = std::strtod(value.c_str(), &end);
        // strtod stops at the first character it cannot use, so "9.8g" is refused. Empty text
        // needs its own test, since there `end` already points at the terminator.
        if (value.empty() || *end != '\0') return std::nullopt;
        reading.values.push_back(number);
        single = is_value;
    }
    // Refuses a name without numbers, and also x and y without z.
    if (reading.values.size() != 1 && reading.values.size() != 3) return std::nullopt;
    return reading;
}

std::string one_line(const std::string &text) {
    std::istringstream in(text);
    std::string line, out;
    bool first = true;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) continue;
        if (out.empty()) {
            out = line;
            continue;
        }
        // The first non-blank line is the head, the second follows it after ": ", and the rest are
        // joined with ", ".
        out += first ? ": " : ", ";
        out += line;
        first = false;
    }
    return out;
}

StreamStats::StreamStats(int delay_ms, Clock::time_point start)
    : delay_ms_(delay_ms), start_(start) {}

// A text that cannot be parsed only raises the unreadable count; the gap, the mean and the time of
// the last reading stay as they were.
void StreamStats::add_text(const std::string &text, Clock::time_point at) {
    std::optional<Reading> reading = parse_reading(text);
    if (!reading) {
        ++unreadable_;
        return;
    }
    // The first reading fixes how many axes are summed and is the one that later readings are
    // compared with.
    if (count_ == 0) {
        first_ = reading;
        first_at_ = at;
        mean_.assign(reading->values.size(), 0.0);
        m2_.assign(reading->values.size(), 0.0);
    } else {
        double gap = std::chrono::duration<double>(at - last_at_).count();
        if (gap > largest_gap_s_) largest_gap_s_ = gap;
        if (reading->values != first_->values || reading->sensor != first_->sensor)
            all_identical_ = false;
    }
    // Must precede the loop, which divides by the count including this reading.
    ++count_;
    // A later request may switch the stream to another sensor; its axes are summed as they come.
    size_t axes = std::min(reading->values.size(), mean_.size());
    // For values 1 and then 3, delta is 2, the mean becomes 2 and m2 grows by 2 * (3 - 2) = 2. The
    // second factor uses the mean already updated.
    for (size_t i = 0; i < axes; ++i) {
        double delta = reading->values[i] - mean_[i];
        mean_[i] += delta / static_cast<double>(count_);
        m2_[i] += delta * (reading->values[i] - mean_[i]);
    }
    last_at_ = at;
    last_ = std::move(reading);
}

StreamSummary StreamStats::finish(Clock::time_point stop) const {
    StreamSummary s;
    s.readings = count_;
    s.unreadable = unreadable_;
    s.seconds = std::chrono::duration<double>(stop - start_).count();
    s.delay_ms = delay_ms_;
    if (delay_ms_ > 0) s.requested_hz = 1000.0 / delay_ms_;
    if (count_ >= 2) {
        double span = std::chrono::duration<double>(last_at_ - first_at_).count();
        // n readings span n - 1 intervals: 11 readings over 1 s are 10 Hz. With a zero span the
        // rate stays unset.
        if (span > 0) s.rate_hz = static_cast<double>(count_ - 1) / span;
        s.largest_gap_ms = largest_gap_s_ * 1000.0;
    }
    if (first_) {
        s.sensor = first_->sensor;
        static const char *const names[] = {"x", "y", "z"};
        for (size_t i = 0; i < mean_.size(); ++i) {
            // Sample variance, divided by n - 1, so a single reading gets a spread of 0 instead of
            // a division by zero.
            double variance = count_ >= 2 ? m2_[i] / static_cast<double>(count_ - 1) : 0.0;
            s.axes.push_back({mean_.size() == 1 ? "value" : names[i], mean_[i], std::sqrt(variance)});
        }
    }
    s.stuck = count_ >= 2 && all_identical_;
    s.last = last_;
    return s;
}

// A format with one conversion ignores `b`, since printf evaluates surplus arguments and drops
// them.
static std::string format(const char *fmt, double a, double b = 0) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, fmt, a, b);
    return buffer;
}

std::vector<std::string> summary_lines(const StreamSummary &s) {
    std::vector<std::string> lines;
    std::string head = "stream";
    if (!s.sensor.empty()) head += " of " + s.sensor;
    lines.push_back(head + ": " + std::to_string(s.readings) + " readings in " +
                    format("%.2f s", s.seconds));
    std::string requested = s.requested_hz ? format("%.1f Hz requested", *s.requested_hz) +
                                                 " (delay " + std::to_string(s.delay_ms) + " ms)"
                                           : "no rate requested (delay " +
                                                 std::to_string(s.delay_ms) + " ms)";
    if (s.rate_hz)
        lines.push_back("  rate: " + format("%.1f Hz observed", *s.rate_hz) + ", " + requested);
    else
        lines.push_back("  rate: too few readings to measure, " + requested);
    if (s.largest_gap_ms) lines.push_back("  largest gap: " + format("%.1f ms", *s.largest_gap_ms));
    for (const AxisFigures &a : s.axes)
        lines.push_back("  " + a.name + ": " + format("mean %.5f, sd %.5f", a.mean, a.sd));
    if (s.unreadable)
        lines.push_back("  " + std::to_string(s.unreadable) + " result texts held no reading");
    if (s.stuck)
        lines.push_back("warning: " + s.sensor + " looks stuck: all " + std::to_string(s.readings) +
                        " readings were identical");
    if (s.readings == 0) lines.push_back("warning: no reading arrived");
    return lines;
}

}  // namespace kivhost
