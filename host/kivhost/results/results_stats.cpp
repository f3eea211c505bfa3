// Yields, spreads, Cpk and percentiles over the results database.
#include "results/results_stats.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace kivhost {

// With limits 0 and 10, mean 6 and sd 1, the upper side gives 4/3 and the lower 6/3, so the result
// is 1.33, the side with less room.
std::optional<double> cpk(double mean, double sd, const Limits &limits) {
    // Written as !(sd > 0) so that a NaN sd is turned away along with zero, which would otherwise
    // divide to infinity.
    if (!(sd > 0) || !std::isfinite(sd) || !std::isfinite(mean)) return std::nullopt;
    std::optional<double> upper, lower;
    if (limits.high) upper = (*limits.high - mean) / (3 * sd);
    if (limits.low) lower = (mean - *limits.low) / (3 * sd);
    if (upper && lower) return std::min(*upper, *lower);
    if (upper) return upper;
    // Without either limit, lower was never set, so this returns nullopt.
    return lower;
}

bool near_limit(double v, const Limits &limits) {
    if (!limits.low && !limits.high) return false;
    // Both ends count as inside. A NaN fails the comparison with whichever limit is present, so it
    // is never near.
    bool inside = (!limits.low || *limits.low <= v) && (!limits.high || v <= *limits.high);
    if (!inside) return false;
    // Limits 10 and 20 give bands of 1: 10.5 and 19.5 are near, 15 is not.
    auto [band_low, band_high] = near_bands(limits);
    return (limits.low && v - *limits.low <= band_low) || (limits.high && *limits.high - v <= band_high);
}

std::optional<double> near_limit_share(const std::vector<double> &values, const Limits &limits) {
    if (values.empty() || (!limits.low && !limits.high)) return std::nullopt;
    size_t near = static_cast<size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return near_limit(v, limits); }));
    return static_cast<double>(near) / static_cast<double>(values.size());
}

PercentilePlace percentile_place(double p, size_t n) {
    // Returns before n - 1 can wrap for n = 0. The place {0, 0} then points at no value, so
    // callers must handle an empty set themselves.
    if (n < 2) return {0, 0};
    // The n values span n - 1 gaps: p = 95 with n = 11 lands at 9.5, that is below = 9 and part =
    // 0.5.
    double at = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(n - 1);
    size_t below = std::min(static_cast<size_t>(std::floor(at)), n - 1);
    return {below, below == n - 1 ? 0 : at - static_cast<double>(below)};
}

void Spread::add(double v) {
    // min and max start at 0, so the first value must replace them whatever its sign.
    if (count == 0 || v < min) min = v;
    if (count == 0 || v > max) max = v;
    ++count;
    // delta is taken from the old mean and the second factor of m2 from the new one, so the order
    // of these lines matters. Adding 2 and then 4: delta 2, mean 3, m2 = 2 * 1 = 2, sd = 1.41. A
    // NaN added here would stay in mean and m2 for good, so values must be finite.
    double delta = v - mean;
    mean += delta / static_cast<double>(count);
    m2 += delta * (v - mean);
}

double Spread::sd() const { return count >= 2 ? std::sqrt(m2 / static_cast<double>(count - 1)) : 0.0; }

Spread spread(const std::vector<double> &values) {
    Spread s;
    for (double v : values) s.add(v);
    return s;
}

// Fills what is absent with zeros: "2026-12-23" becomes "2026-12-23T00:00:00.000Z". The fixed
// width makes the texts sort in order of time.
std::optional<std::string> parse_utc_time(const std::string &text) {
    // Fields as digits at fixed places, then what may follow each.
    auto digits = [&](size_t at, size_t n, int &out) {
        // The length check lets callers ask for digits past the end of the text and simply get
        // false.
        if (at + n > text.size()) return false;
        out = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
    if (!digits(0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, month) || text[7] != '-' ||
        !digits(8, 2, day))
        return std::nullopt;
    size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
        // An hour needs its minutes: "2026-12-23T06" is refused.
        if (!digits(at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(at + 4, 2, minute))
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(at + 1, 2, second)) return std::nullopt;
            at += 3;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                size_t first = ++at;
                // The weight falls 100, 10, 1, 0, so ".5" is 500 ms and ".1239" is cut to 123 ms;
                // digits after the third are read but add nothing.
                int place = 100;
                while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
                    millis += place * (text[at] - '0');
                    place /= 10;
                    ++at;
                }
                if (at == first) return std::nullopt;
            }
        }
    }
    // Whatever is left must be a UTC mark, which also refuses trailing text. Other offsets are
    // refused, not converted.
    std::string zone = text.substr(at);
    if (!(zone.empty() || zone == "Z" || zone == "z" || zone == "+00:00" || zone == "+0000")) return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first because it indexes kDays. The leap test adds one day to February:
    // 2024-02-29 passes, 2023-02-29 does not.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second,
                  millis);
    return std::string(out);
}

NearBands near_bands(const Limits &limits) {
    // The band of an absent limit stays 0. A lone limit of 0 also gets a band of 0, so only a
    // value exactly on it is near.
    NearBands b;
    if (limits.low && limits.high) {
        b.low_band = b.high_band = 0.1 * (*limits.high - *limits.low);
    } else {
        if (limits.low) b.low_band = 0.1 * std::fabs(*limits.low);
        if (limits.high) b.high_band = 0.1 * std::fabs(*limits.high);
    }
    return b;
}

namespace {

// 1, 2 or 5 times a power of ten: the least such step that cuts `span` into at most `parts`.
double round_step(double span, size_t parts) {
    // For span 7 and 20 parts, raw is 0.35 and power 0.1; 0.1 and 0.2 are too small, so the step
    // is 0.5.
    double raw = span / static_cast<double>(std::max<size_t>(parts, 1));
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw) return m * power;
    // Reached when raw lies above 5 times the power: 7 gives 10.
    return 10 * power;
}

// Multiplying back by the step can overflow to infinity near the ends of the double range; this
// keeps bin and axis ends finite.
double clamped(double v) { return std::max(-DBL_MAX, std::min(DBL_MAX, v)); }

// `v` rounded down (or up) to a multiple of `step`.
double round_down(double v, double step) { return clamped(std::floor(v / step) * step); }
double round_up(double v, double step) { return clamped(std::ceil(v / step) * step); }

}  // namespace

Histogram histogram_over(double lo, double hi, const Limits &limits, size_t bins) {
    Histogram h;
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
        // No value yet: the limits' range, else around 0.
        lo = HUGE_VAL, hi = -HUGE_VAL;
        // lo and hi start crossed, so they stay crossed when no finite limit is found and both
        // become 0 below.
        for (const auto &limit : {limits.low, limits.high}) {
            if (!limit || !std::isfinite(*limit)) continue;
            lo = std::min(lo, *limit);
            hi = std::max(hi, *limit);
        }
        if (lo > hi) lo = hi = 0;
    }
    // Halves, so that no difference of two finite numbers overflows.
    double half = hi / 2 - lo / 2;
    // A single value of 0 gets a pad of 0.5 and the range -0.5 to 0.5.
    if (!(half > 0)) {
        // One value only: a few bins around it.
        double pad = std::max(std::fabs(lo) * 0.05, 0.5);
        lo = clamped(lo - pad), hi = clamped(hi + pad);
        half = hi / 2 - lo / 2;
    }
    // The step is found for half the span and doubled: 0 to 10 with 20 bins gives 0.5 * 2 = 1, so
    // ten bins.
    double step = round_step(half, bins) * 2;
    if (!std::isfinite(step)) step = DBL_MAX;
    h.from = round_down(lo, step);
    h.to = round_up(hi, step);
    // bin_of() divides by this width, so it must not be zero.
    if (!(h.to > h.from)) h.to = clamped(h.from + step);
    double n = std::round((h.to / 2 - h.from / 2) / (step / 2));
    // At least one bin, and at most four times the number asked for, which bounds the memory.
    h.counts.assign(static_cast<size_t>(std::max(1.0, std::min(n, 4.0 * static_cast<double>(bins)))), 0);

    // The axis: the bins and every limit, each limit inside its ends, the ends round.
    double axis_lo = h.from, axis_hi = h.to;
    for (const auto &limit : {limits.low, limits.high}) {
        if (!limit || !std::isfinite(*limit)) continue;
        axis_lo = std::min(axis_lo, *limit);
        axis_hi = std::max(axis_hi, *limit);
    }
    double axis_step = round_step(axis_hi / 2 - axis_lo / 2, 5) * 2;
    if (!std::isfinite(axis_step)) axis_step = DBL_MAX;
    h.axis_from = std::min(h.from, round_down(axis_lo, axis_step));
    h.axis_to = std::max(h.to, round_up(axis_hi, axis_step));
    for (const auto &limit : {limits.low, limits.high}) {
        if (!limit || !std::isfinite(*limit)) continue;
        // A limit lying on a round end moves that end out by one step: limits 0 and 10 around
        // values 4 to 6 have an axis step of 2 and an axis from -2 to 12.
        if (*limit <= h.axis_from) h.axis_from = clamped(h.axis_from - axis_step);
        if (*limit >= h.axis_to) h.axis_to = clamped(h.axis_to + axis_step);
    }
    return h;
}

// Needs at least one bin, or n - 1 wraps; add() checks that. With ten bins from 0 to 10, 3.7 falls
// in bin 3, and 10 itself computes as 10 and is held to bin 9.
size_t Histogram::bin_of(double v) const {
    double span = to / 2 - from / 2;
    size_t n = counts.size();
    double at = (v / 2 - from / 2) / span * static_cast<double>(n);
    return std::min(n - 1, static_cast<size_t>(std::max(at, 0.0)));
}

void Histogram::add(double v) {
    if (!std::isfinite(v) || counts.empty()) return;
    counts[bin_of(v)]++;
}

// For {4, 1, 3, 2} and p = 50, below is 1 and part 0.5, so the result is halfway from 2 to 3, 2.5.
// Each percentile selects afresh, so `ps` may come in any order. NaN among the values would break
// the ordering that selection needs.
std::vector<double> percentiles_of(std::vector<double> &values, const std::vector<double> &ps) {
    std::vector<double> out;
    size_t n = values.size();
    for (double p : ps) {
        if (n == 0) {
            // One NaN per percentile keeps the result in step with `ps`.
            out.push_back(std::nan(""));
            continue;
        }
        auto [below, part] = percentile_place(p, n);
        // Selection, not a sort: the value at `below` in place, the greater ones after it.
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(below), values.end());
        double at = values[below];
        if (part == 0 || below + 1 >= n) {
            out.push_back(at);
            continue;
        }
        // After the selection nothing behind `below` is smaller than it, so the least of those is
        // the next value in sorted order.
        double next = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
        out.push_back(at + part * (next - at));
    }
    return out;
}

// The spread and limits of the series must be filled in beforehand, as the bins and the near count
// are drawn from them.
void finish_series(MeasurementSeries &s, std::vector<double> &values, const HistoryQuery &query) {
    s.near = static_cast<size_t>(
        std::count_if(values.begin(), values.end(), [&](double v) { return near_limit(v, s.limits); }));
    if (query.histogram_bins > 0) {
        // Without values the range is passed crossed, which makes histogram_over() fall back to
        // the limits.
        s.histogram = histogram_over(s.spread.count ? s.spread.min : HUGE_VAL, s.spread.count ? s.spread.max : -HUGE_VAL,
                                     s.limits, query.histogram_bins);
        for (double v : values) s.histogram.add(v);
    }
    if (!query.percentiles.empty()) s.percentiles = percentiles_of(values, query.percentiles);
}

void sort_history(History &h) {
    std::sort(h.yields.begin(), h.yields.end(), [](const ItemYield &a, const ItemYield &b) {
        return std::tie(a.plan, a.position, a.item) < std::tie(b.plan, b.position, b.item);
    });
    // Within one item, first_seen keeps the measurements in the order they came, which std::sort
    // alone would not preserve.
    std::sort(h.series.begin(), h.series.end(), [](const MeasurementSeries &a, const MeasurementSeries &b) {
        return std::tie(a.plan, a.position, a.item, a.first_seen) < std::tie(b.plan, b.position, b.item, b.first_seen);
    });
}

}  // namespace kivhost
