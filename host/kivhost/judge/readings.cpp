// Parsing the module's result texts into readings and summing up a stream of them.
#include "judge/readings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kivhost {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// [begin, end) without the blanks around it.
void trim(const char *&begin, const char *&end) {
    while (begin < end && is_space(*begin)) ++begin;
    while (end > begin && is_space(end[-1])) --end;
}

bool equals(const char *begin, const char *end, const char *word) {
    size_t n = std::strlen(word);
    return static_cast<size_t>(end - begin) == n && std::memcmp(begin, word, n) == 0;
}

bool copy_word(const char *begin, const char *end, char (&out)[16]) {
    size_t n = static_cast<size_t>(end - begin);
    if (n >= sizeof out) return false;
    std::memcpy(out, begin, n);
    out[n] = '\0';
    return true;
}

// The module writes "%5.5f": a sign, digits, a point, digits. Those with at most 15 digits are
// an exact integer over an exact power of ten, and one division rounds that correctly, as
// strtod would; anything else (an exponent, nan, inf, many digits) goes to strtod.
bool parse_plain_decimal(const char *begin, const char *end, double &out) {
    static const double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                     1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char *p = begin;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > 15) return false;
            mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
            decimals += point;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    double value = static_cast<double>(mantissa) / kPowers[decimals];
    out = negative ? -value : value;
    return true;
}

bool parse_number(const char *begin, const char *end, double &out) {
    if (parse_plain_decimal(begin, end, out)) return true;
    char buffer[64];
    size_t n = static_cast<size_t>(end - begin);
    if (n == 0 || n >= sizeof buffer) return false;
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
    char *stop = nullptr;
    out = std::strtod(buffer, &stop);
    return stop == buffer + n;
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

bool parse_reading(const char *text, size_t length, Reading &out) {
    const char *at = text, *stop = text + length;
    out.count = 0;
    out.calibration[0] = '\0';
    bool single = false, named = false;
    while (at < stop) {
        const char *line_end = static_cast<const char *>(std::memchr(at, '\n', stop - at));
        if (!line_end) line_end = stop;
        const char *begin = at, *end = line_end;
        at = line_end + 1;
        if (std::memchr(begin, '\0', end - begin)) return false;
        if (!named) {
            trim(begin, end);
            if (begin == end || !copy_word(begin, end, out.sensor)) return false;
            named = true;
            continue;
        }
        if (begin == end || (end == begin + 1 && *begin == '\r')) continue;
        const char *eq = nullptr;
        for (const char *p = begin; p + 3 <= end; ++p)
            if (p[0] == ' ' && p[1] == '=' && p[2] == ' ') {
                eq = p;
                break;
            }
        if (!eq) return false;
        const char *value = eq + 3, *value_end = end;
        trim(value, value_end);
        if (equals(begin, eq, "calibration result")) {
            if (!copy_word(value, value_end, out.calibration)) return false;
            continue;
        }
        static const char *const kAxes[] = {"x", "y", "z"};
        bool is_axis = out.count < 3 && !single && equals(begin, eq, kAxes[out.count]);
        bool is_value = out.count == 0 && equals(begin, eq, "value");
        if (!is_axis && !is_value) return false;
        if (!parse_number(value, value_end, out.values[out.count])) return false;
        ++out.count;
        single = is_value;
    }
    return named && (out.count == 1 || out.count == 3);
}

std::string one_line(std::string_view text) {
    std::string out;
    bool first = true;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string_view::npos) continue;
        size_t e = line.find_last_not_of(" \t\r");
        line = line.substr(b, e - b + 1);
        if (out.empty()) {
            out = line;
            continue;
        }
        out += first ? ": " : ", ";
        out += line;
        first = false;
    }
    return out;
}

std::string reading_values_text(const Reading &r) {
    static const char *const kAxes[] = {"x", "y", "z"};
    std::string out;
    char buffer[64];
    for (int i = 0; i < r.count; ++i) {
        std::snprintf(buffer, sizeof buffer, "%s%s = %.5f", i ? ", " : "",
                      r.count == 1 ? "value" : kAxes[i], r.values[i]);
        out += buffer;
    }
    return out;
}

void StreamFigures::add(const Reading &reading, int64_t at_ns) {
    if (readings == 0) {
        first = reading;
        first_ns = at_ns;
        axes = reading.count;
    } else {
        double gap = static_cast<double>(at_ns - last_ns) * 1e-9;
        if (gap > largest_gap_s) largest_gap_s = gap;
        if (all_identical) {
            bool same_reading = reading.count == first.count &&
                                std::strcmp(reading.sensor, first.sensor) == 0;
            for (int i = 0; same_reading && i < reading.count; ++i)
                same_reading = same(reading.values[i], first.values[i]);
            all_identical = same_reading;
        }
    }
    ++readings;
    bool finite_reading = true;
    // A later request may switch the stream to another sensor; its axes are summed as they come.
    int n = std::min(reading.count, axes);
    for (int i = 0; i < reading.count; ++i)
        if (!std::isfinite(reading.values[i])) finite_reading = false;
    for (int i = 0; i < n; ++i) {
        double v = reading.values[i];
        if (!std::isfinite(v)) continue;
        if (finite[i] == 0 || v < min[i]) min[i] = v;
        if (finite[i] == 0 || v > max[i]) max[i] = v;
        ++finite[i];
        double delta = v - mean[i];
        mean[i] += delta / static_cast<double>(finite[i]);
        m2[i] += delta * (v - mean[i]);
    }
    if (!finite_reading) ++nonfinite;
    last_ns = at_ns;
    last = reading;
}

StreamSummary summarize(const StreamFigures &f, int delay_ms, double seconds) {
    StreamSummary s;
    s.readings = f.readings;
    s.unreadable = f.unreadable;
    s.nonfinite = f.nonfinite;
    s.seconds = seconds;
    s.delay_ms = delay_ms;
    if (delay_ms > 0) s.requested_hz = 1000.0 / delay_ms;
    if (f.readings >= 2) {
        double span = static_cast<double>(f.last_ns - f.first_ns) * 1e-9;
        if (span > 0) s.rate_hz = static_cast<double>(f.readings - 1) / span;
        s.largest_gap_ms = f.largest_gap_s * 1000.0;
    }
    if (f.readings > 0) {
        s.sensor = f.first.sensor;
        static const char *const kNames[] = {"x", "y", "z"};
        for (int i = 0; i < f.axes; ++i) {
            double mean = f.finite[i] ? f.mean[i] : std::nan("");
            double variance =
                f.finite[i] >= 2 ? f.m2[i] / static_cast<double>(f.finite[i] - 1) : 0.0;
            double none = std::nan("");
            s.axes.push_back({f.axes == 1 ? "value" : kNames[i], mean,
                              f.finite[i] ? std::sqrt(variance) : none, f.finite[i] ? f.min[i] : none,
                              f.finite[i] ? f.max[i] : none});
        }
        s.last = f.last;
    }
    s.stuck = (f.readings >= 1 && f.nonfinite == f.readings) ||
              (f.readings >= 2 && f.all_identical);
    return s;
}

static std::string format(const char *fmt, double a) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, fmt, a);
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
    for (const AxisFigures &a : s.axes) {
        if (std::isnan(a.mean))
            lines.push_back("  " + a.name + ": no finite value");
        else
            lines.push_back("  " + a.name + ": " + format("mean %.5f", a.mean) +
                            format(", sd %.5f", a.sd));
    }
    if (s.nonfinite)
        lines.push_back("  " + std::to_string(s.nonfinite) +
                        " readings held a value that is not a finite number");
    if (s.unreadable)
        lines.push_back("  " + std::to_string(s.unreadable) + " result texts held no reading");
    if (s.stuck) {
        if (s.nonfinite == s.readings)
            lines.push_back("warning: " + s.sensor + " looks stuck: all " +
                            std::to_string(s.readings) + " readings were not finite numbers");
        else
            lines.push_back("warning: " + s.sensor + " looks stuck: all " +
                            std::to_string(s.readings) + " readings were identical");
    }
    if (s.readings == 0) lines.push_back("warning: no reading arrived");
    return lines;
}

}  // namespace kivhost
