// Parsing the module's result texts into readings and summing up a stream of them.
#include "judge/readings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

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

// Zeros after it, so that two names compare as 16 bytes.
bool copy_word(const char *begin, const char *end, char (&out)[16]) {
    size_t n = static_cast<size_t>(end - begin);
    if (n >= sizeof out) return false;
    std::memset(out, 0, sizeof out);
    std::memcpy(out, begin, n);
    out[n] = '\0';
    return true;
}

constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                              1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr long kExactDigits = 15;

// The module writes "%5.5f": a sign, digits, a point, digits. Those with at most 15 digits are
// an exact integer over an exact power of ten, and one division rounds that correctly, as
// strtod would; anything else (an exponent, nan, inf, many digits) goes to strtod.
bool parse_plain_decimal(const char *begin, const char *end, double &out) {
    const char *p = begin;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (; p < end; ++p) {
        if (*p >= '0' && *p <= '9') {
            if (++digits > kExactDigits) return false;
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

// Where [begin, end) stands in the text, for a record that writes those bytes.
void note_value_text(const char *text, const char *begin, const char *end, Reading &out, int i) {
    size_t at = static_cast<size_t>(begin - text), n = static_cast<size_t>(end - begin);
    bool fits = at <= UINT16_MAX && n <= UINT16_MAX;
    out.value_at[i] = fits ? static_cast<uint16_t>(at) : 0;
    out.value_length[i] = fits ? static_cast<uint16_t>(n) : 0;
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Names read from texts have zeros after them and compare as 16 bytes; others by their text.
bool same_name(const char (&a)[16], const char (&b)[16]) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 8);
    std::memcpy(&a1, a + 8, 8);
    std::memcpy(&b0, b, 8);
    std::memcpy(&b1, b + 8, 8);
    return (a0 == b0 && a1 == b1) || std::strcmp(a, b) == 0;
}

// Any text that holds a reading: lines in any blanks, blank lines, the calibration line
// anywhere after the name.
bool parse_reading_general(const char *text, size_t length, Reading &out) {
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
        note_value_text(text, value, value_end, out, out.count);
        ++out.count;
        single = is_value;
    }
    return named && (out.count == 1 || out.count == 3);
}

bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

unsigned digit(char c) { return static_cast<unsigned>(c - '0'); }

// As five_digits below, a byte at a time, reading nothing at or past `stop`.
bool five_digits_bytewise(const char *p, const char *stop, uint32_t &out) {
    if (stop - p < 6) return false;
    out = 0;
    for (int i = 0; i < 5; ++i) {
        if (!is_digit(p[i])) return false;
        out = out * 10 + digit(p[i]);
    }
    return p[5] == '\n';
}

// The five digits at p when a '\n' follows them, as a number. The eight bytes read end at the
// last digit, so they are read as one word only when all eight lie within [text, stop).
[[gnu::always_inline]] inline bool five_digits(const char *text, const char *stop, const char *p, uint32_t &out) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (p - text < 3 || stop - p < 6) return five_digits_bytewise(p, stop, out);
    uint64_t word;
    std::memcpy(&word, p - 3, sizeof word);
    // Byte k of the word is p[k - 3]. The three bytes before p become '0's.
    word = (word & 0xFFFFFFFFFF000000u) | 0x303030u;
    bool digits = ((word & 0xF0F0F0F0F0F0F0F0u) |
                   (((word + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) ==
                  0x3333333333333333u;
    if (!digits || p[5] != '\n') return false;
    // Eight digits to a number, pairs, then fours, then the whole.
    word -= 0x3030303030303030u;
    word = (word * 10) + (word >> 8);
    word = (((word & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
            (((word >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >> 32;
    out = static_cast<uint32_t>(word);
    return true;
#else
    (void)text;
    return five_digits_bytewise(p, stop, out);
#endif
}

// One N of the module's own form (below) at p, up to the '\n' after it, where p is left.
// Inlined into its three callers: it runs three times for every streamed reading.
[[gnu::always_inline]] inline bool module_number(const char *text, const char *stop, const char *&at, Reading &out,
                                                 int i) {
    const char *p = at;
    while (*p == ' ') ++p;
    const char *begin = p;
    bool negative = *p == '-';
    p += negative;
    const char *digits = p;
    uint64_t mantissa = 0;  // wraps past 19 digits; such a number is not read here
    for (unsigned d; (d = digit(*p)) < 10; ++p) mantissa = mantissa * 10 + d;
    double value;
    if (p != digits) {
        if (*p != '.') return false;
        const char *fraction = ++p;
        uint32_t five;
        if (five_digits(text, stop, p, five)) {  // "%5.5f"
            if (fraction - 1 - digits > kExactDigits - 5) return false;
            value = static_cast<double>(mantissa * 100000 + five) / 1e5;
            p += 5;
        } else {
            while (is_digit(*p)) mantissa = mantissa * 10 + digit(*p++);
            if (*p != '\n' || p == fraction) return false;
            if ((fraction - 1 - digits) + (p - fraction) > kExactDigits) return false;
            value = static_cast<double>(mantissa) / kPowers[p - fraction];
        }
    } else if (p[0] == 'n' && p[1] == 'a' && p[2] == 'n' && p[3] == '\n') {
        value = std::numeric_limits<double>::quiet_NaN();
        p += 3;
    } else if (p[0] == 'i' && p[1] == 'n' && p[2] == 'f' && p[3] == '\n') {
        value = std::numeric_limits<double>::infinity();
        p += 3;
    } else {
        return false;
    }
    out.values[i] = negative ? -value : value;
    out.value_at[i] = static_cast<uint16_t>(begin - text);
    out.value_length[i] = static_cast<uint16_t>(p - begin);
    at = p + 1;
    return true;
}

bool literal(const char *&p, const char *stop, const char *word, size_t n) {
    if (static_cast<size_t>(stop - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
}

// A line of at most 15 bytes without a NUL, copied into `out` with zeros after it; p is left
// after its '\n'.
bool short_line(const char *&p, char (&out)[16]) {
    std::memset(out, 0, sizeof out);
    size_t n = 0;
    for (; p[n] != '\n'; ++n) {
        if (n == sizeof out - 1 || p[n] == '\0') return false;
        out[n] = p[n];
    }
    p += n + 1;
    return true;
}

// The module's own form, in one pass: "NAME\n", then "x = N\ny = N\nz = N\n" or
// "value = N\n", then perhaps "calibration result = WORD \n", and nothing else. Each N is
// "%5.5f" of a value: [-]digits.digits, or nan, -nan, inf, -inf after the blanks that pad
// them. False as soon as the text strays from that form; the general reading then decides,
// with the same values for whatever this one reads. The text ends in '\n', so every scan
// within a line stops at a '\n' at the latest.
bool parse_module_form(const char *text, size_t length, Reading &out) {
    if (length == 0 || length > UINT16_MAX || text[length - 1] != '\n') return false;
    const char *p = text, *stop = text + length;
    if (!short_line(p, out.sensor) || out.sensor[0] == '\0' || is_space(out.sensor[0]) ||
        is_space(p[-2]))
        return false;
    if (literal(p, stop, "x = ", 4)) {
        if (!module_number(text, stop, p, out, 0) || !literal(p, stop, "y = ", 4) ||
            !module_number(text, stop, p, out, 1) || !literal(p, stop, "z = ", 4) ||
            !module_number(text, stop, p, out, 2))
            return false;
        out.count = 3;
    } else if (literal(p, stop, "value = ", 8)) {
        if (!module_number(text, stop, p, out, 0)) return false;
        out.count = 1;
    } else {
        return false;
    }
    out.calibration[0] = '\0';
    if (p == stop) return true;
    if (!literal(p, stop, "calibration result = ", 21) || !short_line(p, out.calibration))
        return false;
    size_t n = std::strlen(out.calibration);
    while (n > 0 && is_space(out.calibration[n - 1])) out.calibration[--n] = '\0';
    size_t blanks = 0;
    while (is_space(out.calibration[blanks])) ++blanks;
    if (blanks) std::memmove(out.calibration, out.calibration + blanks, n - blanks + 1);
    return p == stop;
}

}  // namespace

bool parse_reading(const char *text, size_t length, Reading &out) {
    if (text && parse_module_form(text, length, out)) return true;
    return parse_reading_general(text, length, out);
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

void RunningFigures::add(const Reading &reading, const Reading &first, int64_t at_ns) {
    const double *v = reading.values;
    // The usual reading: three finite values, after the first. Zero only for finite values.
    double finite_test = (v[0] - v[0]) + (v[1] - v[1]) + (v[2] - v[2]);
    if (reading.count == 3 && axes == 3 && finite_test == 0 && finite[0] && finite[1] && finite[2]) {
        double gap = static_cast<double>(at_ns - last_ns) * 1e-9;
        if (gap > largest_gap_s) largest_gap_s = gap;
        if (all_identical)
            all_identical = first.count == 3 && same(v[0], first.values[0]) &&
                            same(v[1], first.values[1]) && same(v[2], first.values[2]) &&
                            same_name(reading.sensor, first.sensor);
        ++readings;
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            min[i] = v[i] < min[i] ? v[i] : min[i];
            max[i] = v[i] > max[i] ? v[i] : max[i];
            double n = static_cast<double>(static_cast<int64_t>(++finite[i]));
            double delta = v[i] - mean[i];
            mean[i] += delta / n;
            m2[i] += delta * (v[i] - mean[i]);
        }
        last_ns = at_ns;
        return;
    }
    if (readings == 0) {
        first_ns = at_ns;
        axes = reading.count;
    } else {
        double gap = static_cast<double>(at_ns - last_ns) * 1e-9;
        if (gap > largest_gap_s) largest_gap_s = gap;
        if (all_identical) {
            bool same_reading = reading.count == first.count &&
                                same_name(reading.sensor, first.sensor);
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
}

void StreamFigures::add(const Reading &reading, int64_t at_ns) {
    if (readings == 0) first = reading;
    RunningFigures::add(reading, first, at_ns);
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
