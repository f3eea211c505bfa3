// Reading the board test's judgement out of the module's log lines and result text.
#include "judge/measurements.h"
#include "common/number_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

// Matches text against a pattern of literal parts and "%s" / "%f" fields; a field ends where
// the literal after it begins. Fields come back as texts; numbers are read by the caller.
bool match(const std::string &text, const std::string &pattern, std::vector<std::string> &fields) {
    // The caller reuses one vector for several patterns, so leftovers go first. After a false
    // return the fields may be partly filled.
    fields.clear();
    size_t t = 0, p = 0;
    while (p < pattern.size()) {
        if (pattern[p] == '%' && p + 1 < pattern.size() && (pattern[p + 1] == 's' || pattern[p + 1] == 'f')) {
            p += 2;
            size_t next = pattern.find('%', p);
            // The literal up to the next '%' only finds where the field ends; the loop then
            // matches it character by character. With "(%s): " and "(Acc): " the field is "Acc". A
            // field with no literal after it takes the rest of the text.
            std::string literal = pattern.substr(p, next == std::string::npos ? std::string::npos : next - p);
            size_t end = literal.empty() ? text.size() : text.find(literal, t);
            if (end == std::string::npos) return false;
            fields.push_back(text.substr(t, end - t));
            t = end;
        } else {
            if (t >= text.size() || text[t] != pattern[p]) return false;
            ++t;
            ++p;
        }
    }
    // Text left over after the pattern is a mismatch too.
    return t == text.size();
}

// A number as printed with "%5.5f", including "nan", "-nan", "inf" and "-inf".
std::optional<double> number(const std::string &text) {
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // strtod skips leading blanks, so a padded " nan" is read, but trailing characters as in
    // "1.5x" make the text no number.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

// As the module prints a number; a non-finite one is padded to five characters.
std::string logged_form(double v) {
    // The longest finite double takes 316 characters in this form: a sign, 309 digits, the point
    // and five decimals.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%5.5f", v);
    return buf;
}

}  // namespace

bool inside_limits(double value, std::optional<double> low, std::optional<double> high) {
    // Value and limits are narrowed alike, so a difference too small for a float does not count:
    // 10.30000001 is inside a high limit of 10.3.
    float v = static_cast<float>(value);
    if (std::isnan(v)) return false;
    // Written as a negated comparison so that a NaN limit puts the value outside.
    if (low && !(static_cast<float>(*low) <= v)) return false;
    if (high && !(v <= static_cast<float>(*high))) return false;
    return true;
}

void mark_marginal(std::vector<Measurement> &measurements, double share) {
    for (Measurement &m : measurements) {
        // Cleared first, so marking again with another share leaves no old marks.
        m.marginal = false;
        if (!(share > 0) || !m.inside || !m.value || !m.low || !m.high) continue;
        double window = *m.high - *m.low;
        if (!(window > 0)) continue;
        // The distance to the nearer limit. With limits 9.3 and 10.3 and a share of 0.1, 10.25 is
        // 0.05 from the top and marginal, while 9.8 is 0.5 from both and not. It can be slightly
        // negative for a value that is inside only in single precision; that one is marginal for
        // any share above 0.
        double margin = std::min(*m.value - *m.low, *m.high - *m.value);
        m.marginal = margin < share * window;
    }
}

void mark_marginal_values(BoardMeasurements &board, double share) {
    for (BoardAttempt &a : board.attempts) mark_marginal(a.measurements, share);
    // The reported measurements are copies, not references into the attempts, so they need marking
    // themselves.
    mark_marginal(board.reported, share);
}

void BoardRecorder::add_log(const std::string &step, const std::string &text) {
    if (step != "test_event") return;
    // Matched byte for byte, tabs included. Its fields are f[0] the sensor, f[1] to f[6] the low
    // and high limits in pairs, and f[7] to f[9] the values.
    static const std::string three =
        "limitation for sensor(%s): x(min=%f,max=%f), y(min=%f,max=%f), \t\t\t\t\t\tz(min=%f,"
        "max=%f), data(x=%f,y=%f,z=%f)";
    static const std::string one = "limitation for sensor(%s): value(min=%f,max=%f), data(value=%f)";
    std::vector<std::string> f;
    std::vector<std::string> names;
    if (match(text, three, f)) {
        names = {"x", "y", "z"};
    } else if (match(text, one, f)) {
        names = {"value"};
    } else {
        // A verdict line belongs to the latest attempt, so it counts only after that attempt's
        // limitation line; before the first attempt it is ignored.
        if (!out_.attempts.empty() && text.rfind("sensor(", 0) == 0 && text.find(") data(") != std::string::npos) {
            size_t at = text.rfind(" test ");
            if (at != std::string::npos) out_.attempts.back().passed = text.substr(at + 6) == "success";
        }
        return;
    }
    out_.sensor = f[0];
    const SensorKind *kind = sensor_kind_by_display(f[0]);
    BoardAttempt attempt;
    attempt.number = static_cast<int>(out_.attempts.size()) + 1;
    for (size_t i = 0; i < names.size(); ++i) {
        Measurement m;
        m.name = names[i];
        m.unit = kind ? kind->unit : "";
        // The values follow all the limit pairs: for three axes they start at f[7], for a single
        // value at f[3].
        m.value = number(f[1 + 2 * names.size() + i]);
        LimitKeys keys = limit_keys(names[i]);
        // The log shows each limit to five decimals; the text the module read is exact, and is
        // used when it is the one the log shows.
        auto limit = [&](const std::string &key, const std::string &logged, bool &missing) {
            auto given = params_.find(key);
            // An empty text counts as missing, like an absent key.
            missing = given == params_.end() || given->second.empty();
            std::optional<double> shown = number(logged);
            if (!missing && shown) {
                double read = std::atof(given->second.c_str());
                // A given "9.300001" prints as 9.30000 and replaces a logged 9.30000; if the log
                // shows 9.50000 instead, the logged figure stands.
                if (logged_form(read) == logged) return std::optional<double>(read);
            }
            return shown;
        };
        m.low = limit(keys.low, f[1 + 2 * i], m.low_missing);
        m.high = limit(keys.high, f[2 + 2 * i], m.high_missing);
        // A value that could not be read is never inside. This judgement is separate from
        // attempt.passed, which comes from the module's verdict line.
        m.inside = m.value && inside_limits(*m.value, m.low, m.high);
        attempt.measurements.push_back(m);
    }
    out_.attempts.push_back(std::move(attempt));
}

void BoardRecorder::add_result(const std::string &text) {
    // The limits come from the last attempt, so without one there is nothing to judge the result
    // against.
    if (out_.attempts.empty()) return;
    // The result text carries the reported reading: "Acc\nx = ...\ny = ...\nz = ...\n...".
    std::vector<Measurement> reported = out_.attempts.back().measurements;
    for (Measurement &m : reported) {
        // The newline in front ties the name to the start of a line. An axis not found, or whose
        // number cannot be read, keeps the last attempt's value and judgement.
        std::string key = "\n" + m.name + " = ";
        size_t at = text.find(key);
        if (at == std::string::npos) continue;
        at += key.size();
        size_t end = text.find('\n', at);
        if (auto v = number(text.substr(at, end == std::string::npos ? std::string::npos : end - at))) {
            m.value = v;
            m.inside = inside_limits(*v, m.low, m.high);
        }
    }
    out_.reported = std::move(reported);
}

std::string describe(const Measurement &m) {
    std::string text = m.name + " = " + (m.value ? value_text(*m.value) : std::string("not measured"));
    if (m.value) {
        if (m.low && m.high)
            text += std::string(m.inside ? " inside [" : " outside [") + value_text(*m.low) + ", " +
                    value_text(*m.high) + "]";
        else if (m.low)
            text += std::string(m.inside ? " at least " : " below ") + value_text(*m.low);
        else if (m.high)
            text += std::string(m.inside ? " at most " : " above ") + value_text(*m.high);
    }
    if (!m.unit.empty()) text += " " + m.unit;
    // A missing limit still shows in the range above, since a value was applied for it; the note
    // tells which key to add.
    if (m.low_missing || m.high_missing) {
        LimitKeys keys = limit_keys(m.name);
        std::string which = m.low_missing && m.high_missing ? keys.low + " and " + keys.high
                            : m.low_missing                 ? keys.low
                                                            : keys.high;
        text += " (" + which + " not given, read as 0)";
    }
    return text;
}

// The pointers lead into the caller's vector, so it must outlive them and not be changed
// meanwhile. Values that were not measured are listed too unless marked inside.
std::vector<const Measurement *> outside(const std::vector<Measurement> &measurements) {
    std::vector<const Measurement *> out;
    for (const Measurement &m : measurements)
        if (!m.inside) out.push_back(&m);
    return out;
}

std::string failure_text(const std::vector<Measurement> &ms) {
    std::string text;
    for (const Measurement *m : outside(ms)) text += (text.empty() ? "" : "; ") + describe(*m);
    return text;
}

}  // namespace kivhost
