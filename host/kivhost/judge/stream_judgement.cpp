// The verdict on a stream: its default rules and its limits, each limit a measurement.
#include "judge/stream_judgement.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

// Singular only for exactly 1: "1 reading", but "0 readings" and "250 readings".
std::string count_text(size_t n) {
    return std::to_string(n) + (n == 1 ? " reading" : " readings");
}

// Both limits are inclusive, and an absent one leaves that side open. A missing value is never
// inside. The NaN test matters when no limit is given, since no comparison would then be made to
// reject it.
Measurement figure(const std::string &name, std::optional<double> value, std::optional<double> low,
                   std::optional<double> high, const std::string &unit) {
    Measurement m;
    m.name = name;
    m.value = value;
    m.low = low;
    m.high = high;
    m.unit = unit;
    // Unlike a board test, a stream's figures are double already; NaN is outside.
    m.inside = value && !std::isnan(*value) && (!low || *low <= *value) && (!high || *value <= *high);
    return m;
}

}  // namespace

namespace {

// Each rule once: its name in the JSON report, whether it is about the stream as a whole, and
// the form of its text. In a form, {readings} is the count ("250 readings"), {name} the
// figure's name and {figure} the figure against its limits as describe() gives it.
struct StreamRuleRow {
    StreamRule rule;
    const char *name;
    bool whole_stream;
    const char *form;
};

// The forms work in both directions: failure() fills them to write a text and fits() matches a
// text against them. Rewording one therefore also changes which stored texts stream_rule_of_text()
// recognizes. Every '{' needs its '}', because fits() steps from one to the other.
constexpr StreamRuleRow kStreamRules[] = {
    {StreamRule::NoReading, "no_reading", true, "no reading arrived"},
    {StreamRule::StuckNotFinite, "stuck_not_finite", true, "sensor stuck: all {readings} not finite"},
    {StreamRule::StuckIdentical, "stuck_identical", true, "sensor stuck: all {readings} identical"},
    {StreamRule::OutsideLimits, "outside_limits", false, "{figure}"},
    {StreamRule::NotMeasured, "not_measured", false, "{name} not measured ({readings})"},
};

const StreamRuleRow &row_of(StreamRule rule) {
    for (const StreamRuleRow &row : kStreamRules)
        if (row.rule == rule) return row;
    // Reached only for a value without a row. The function returns a reference, so it needs some
    // row to give, and a new StreamRule without a row would read as no_reading.
    return kStreamRules[0];
}

// The rule's text with its blanks filled.
StreamFailure failure(StreamRule rule, size_t readings, const Measurement *figure = nullptr) {
    std::string text = row_of(rule).form;
    // Replaces the first occurrence only and does nothing when the form lacks the blank, so every
    // fill can be tried on every form.
    auto fill = [&](const std::string &blank, const std::string &with) {
        size_t at = text.find(blank);
        if (at != std::string::npos) text.replace(at, blank.size(), with);
    };
    fill("{readings}", count_text(readings));
    if (figure) {
        fill("{name}", figure->name);
        fill("{figure}", describe(*figure));
    }
    return {rule, text};
}

// Whether a text has a form's shape: its fixed parts in order, anything in its blanks.
bool fits(std::string_view form, std::string_view text) {
    std::vector<std::string_view> parts;
    // Cuts the form at its blanks. "{name} not measured ({readings})" gives "", " not measured ("
    // and ")": a blank at either end leaves an empty part there, which matches anything.
    for (size_t from = 0;;) {
        size_t open = form.find('{', from);
        parts.push_back(form.substr(from, open == std::string_view::npos ? open : open - from));
        if (open == std::string_view::npos) break;
        from = form.find('}', open) + 1;
    }
    if (parts.size() == 1) return text == parts[0];
    std::string_view first = parts.front(), last = parts.back();
    // The length test comes first: it keeps the fixed start and end from sharing characters, and
    // text.size() - last.size() from wrapping below zero.
    if (text.size() < first.size() + last.size() || text.substr(0, first.size()) != first ||
        text.substr(text.size() - last.size()) != last)
        return false;
    size_t at = first.size(), end = text.size() - last.size();
    // Taking the leftmost match of each middle part leaves the most room for those after it, so no
    // backtracking is needed. `end` stops a middle part from running into the fixed end.
    for (size_t k = 1; k + 1 < parts.size(); ++k) {
        size_t found = text.find(parts[k], at);
        if (found == std::string_view::npos || found + parts[k].size() > end) return false;
        at = found + parts[k].size();
    }
    return true;
}

}  // namespace

const char *stream_rule_name(StreamRule rule) { return row_of(rule).name; }

std::optional<StreamRule> stream_rule_named(const std::string &name) {
    for (const StreamRuleRow &row : kStreamRules)
        if (name == row.name) return row.rule;
    return std::nullopt;
}

bool stream_rule_whole(StreamRule rule) { return row_of(rule).whole_stream; }

StreamRule stream_rule_of_text(const std::string &text) {
    // A figure against its limits has no fixed words: it is what no other form fits.
    for (const StreamRuleRow &row : kStreamRules)
        if (row.rule != StreamRule::OutsideLimits && fits(row.form, text)) return row.rule;
    return StreamRule::OutsideLimits;
}

std::string StreamJudgement::failure_text() const {
    std::string text;
    for (const StreamFailure &f : failures) text += (text.empty() ? "" : "; ") + f.text;
    return text;
}

StreamJudgement judge_stream(const StreamSummary &f, const StreamLimits &limits) {
    StreamJudgement j;
    size_t readings = static_cast<size_t>(f.readings);
    // Returns before the next test, where 0 non-finite of 0 readings would count as stuck. No
    // measurements are made either.
    if (readings == 0) {
        j.failures.push_back(failure(StreamRule::NoReading, readings));
        return j;
    }
    // `stuck` also covers a stream of non-finite readings, so that case is taken first and only
    // one of the two failures is reported. The figures below are still measured for a stuck
    // stream.
    if (f.nonfinite == f.readings)
        j.failures.push_back(failure(StreamRule::StuckNotFinite, readings));
    else if (readings > 1 && f.stuck)
        j.failures.push_back(failure(StreamRule::StuckIdentical, readings));

    std::optional<double> min_rate = limits.min_rate_hz, max_rate = limits.max_rate_hz;
    // One rate limit of the item's own switches off the whole default window: with only a minimum,
    // the maximum stays open. A delay of 0 gives no window, which also avoids dividing by it.
    if (!min_rate && !max_rate && f.delay_ms > 0) {
        // Percent of the period's rate in one step, so that 20 ms gives exactly 45 and 110 Hz.
        min_rate = 1000.0 * kDefaultMinRatePercent / (100.0 * f.delay_ms);
        max_rate = 1000.0 * kDefaultMaxRatePercent / (100.0 * f.delay_ms);
    }
    if (min_rate || max_rate) j.measurements.push_back(figure("rate", f.rate_hz, min_rate, max_rate, "Hz"));
    if (limits.max_gap_ms)
        j.measurements.push_back(figure("largest_gap", f.largest_gap_ms, std::nullopt, limits.max_gap_ms, "ms"));

    const SensorKind *kind = sensor_kind_by_display(f.sensor);
    std::string unit = kind ? kind->unit : "";
    // An axis with limits but no figure keeps an empty value, so it ends as NotMeasured instead of
    // passing unnoticed. An axis whose mean is NaN has a value and ends as OutsideLimits.
    auto per_axis = [&](const std::map<std::string, Range> &ranges, const char *what, bool spread) {
        for (const auto &[axis, range] : ranges) {
            std::optional<double> value;
            for (const AxisFigures &a : f.axes)
                if (a.name == axis) value = spread ? a.sd : a.mean;
            j.measurements.push_back(figure(axis + "." + what, value, range.first, range.second, unit));
        }
    };
    per_axis(limits.mean, "mean", false);
    per_axis(limits.sd, "sd", true);

    for (const Measurement &m : j.measurements) {
        if (m.inside) continue;
        j.failures.push_back(failure(m.value ? StreamRule::OutsideLimits : StreamRule::NotMeasured, readings, &m));
    }
    return j;
}

std::optional<std::pair<std::string, Range>> parse_axis_range(const std::string &text,
                                                              std::string &error) {
    size_t eq = text.find('=');
    // The comma is sought after the '='. In "z=9.7,9.9" they stand at 1 and 5, giving "z", "9.7"
    // and "9.9".
    size_t comma = text.find(',', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || comma == std::string::npos) {
        error = "expected AXIS=LOW,HIGH (for example z=9.7,9.9), not '" + text + "'";
        return std::nullopt;
    }
    std::string axis = text.substr(0, eq);
    if (axis != "x" && axis != "y" && axis != "z" && axis != "value") {
        error = "unknown axis '" + axis + "' (x, y, z or value)";
        return std::nullopt;
    }
    // The whole part must be a number: "2,3", left over from a third value, stops at its comma and
    // is refused. The empty test is needed because strtod on "" consumes nothing and would
    // otherwise pass as 0. Overflow gives infinity, which isfinite refuses. Low above high is left
    // to check_stream_limits().
    auto read = [&](const std::string &part, double &out) {
        char *end = nullptr;
        out = std::strtod(part.c_str(), &end);
        return !part.empty() && end == part.c_str() + part.size() && std::isfinite(out);
    };
    Range r;
    if (!read(text.substr(eq + 1, comma - eq - 1), r.first) || !read(text.substr(comma + 1), r.second)) {
        error = "limits of '" + axis + "' must be two finite numbers, not '" + text.substr(eq + 1) + "'";
        return std::nullopt;
    }
    return std::make_pair(axis, r);
}

std::optional<std::string> check_stream_limits(const StreamLimits &l) {
    auto finite_positive = [](const char *name, std::optional<double> v) -> std::optional<std::string> {
        // Written as a negated "finite and above 0" so that NaN is refused too. An absent limit is
        // no problem.
        if (v && !(std::isfinite(*v) && *v > 0)) return std::string(name) + " must be a finite number above 0";
        return std::nullopt;
    };
    if (auto e = finite_positive("min_rate_hz", l.min_rate_hz)) return e;
    if (auto e = finite_positive("max_rate_hz", l.max_rate_hz)) return e;
    if (auto e = finite_positive("max_gap_ms", l.max_gap_ms)) return e;
    if (l.min_rate_hz && l.max_rate_hz && *l.min_rate_hz > *l.max_rate_hz)
        return std::string("min_rate_hz is above max_rate_hz");
    for (const auto *ranges : {&l.mean, &l.sd}) {
        const char *what = ranges == &l.mean ? "mean" : "sd";
        for (const auto &[axis, r] : *ranges) {
            // Finiteness is tested before order, because a comparison with NaN is false and would
            // let the range through. Equal limits are allowed.
            if (!std::isfinite(r.first) || !std::isfinite(r.second))
                return axis + " " + what + " limits must be finite";
            if (r.first > r.second) return axis + " " + what + " low limit is above its high limit";
        }
    }
    return std::nullopt;
}

}  // namespace kivhost
