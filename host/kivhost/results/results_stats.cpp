// Yields, spreads, Cpk and percentiles over the results database.
#include "results/results_stats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <tuple>

namespace kivhost {

std::optional<double> cpk(double mean, double sd, const Limits &limits) {
    if (!(sd > 0) || !std::isfinite(sd) || !std::isfinite(mean)) return std::nullopt;
    std::optional<double> upper, lower;
    if (limits.high) upper = (*limits.high - mean) / (3 * sd);
    if (limits.low) lower = (mean - *limits.low) / (3 * sd);
    if (upper && lower) return std::min(*upper, *lower);
    if (upper) return upper;
    return lower;
}

bool near_limit(double v, const Limits &limits) {
    if (!limits.low && !limits.high) return false;
    bool inside = (!limits.low || *limits.low <= v) && (!limits.high || v <= *limits.high);
    if (!inside) return false;
    double band_low = 0, band_high = 0;
    if (limits.low && limits.high) {
        band_low = band_high = 0.1 * (*limits.high - *limits.low);
    } else {
        if (limits.low) band_low = 0.1 * std::fabs(*limits.low);
        if (limits.high) band_high = 0.1 * std::fabs(*limits.high);
    }
    return (limits.low && v - *limits.low <= band_low) || (limits.high && *limits.high - v <= band_high);
}

std::optional<double> near_limit_share(const std::vector<double> &values, const Limits &limits) {
    if (values.empty() || (!limits.low && !limits.high)) return std::nullopt;
    size_t near = static_cast<size_t>(std::count_if(values.begin(), values.end(), [&](double v) { return near_limit(v, limits); }));
    return static_cast<double>(near) / static_cast<double>(values.size());
}

PercentilePlace percentile_place(double p, size_t n) {
    if (n < 2) return {0, 0};
    double at = std::clamp(p, 0.0, 100.0) / 100.0 * static_cast<double>(n - 1);
    size_t below = std::min(static_cast<size_t>(std::floor(at)), n - 1);
    return {below, below == n - 1 ? 0 : at - static_cast<double>(below)};
}

void Spread::add(double v) {
    if (count == 0 || v < min) min = v;
    if (count == 0 || v > max) max = v;
    ++count;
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

std::optional<std::string> parse_utc_time(const std::string &text) {
    // Fields as digits at fixed places, then what may follow each.
    auto digits = [&](size_t at, size_t n, int &out) {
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
        if (!digits(at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(at + 4, 2, minute))
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!digits(at + 1, 2, second)) return std::nullopt;
            at += 3;
            if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
                size_t first = ++at;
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
    std::string zone = text.substr(at);
    if (!(zone.empty() || zone == "Z" || zone == "z" || zone == "+00:00" || zone == "+0000")) return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    char out[40];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute, second,
                  millis);
    return std::string(out);
}

namespace {

// The WHERE clause every query shares: ?1 the plan (NULL: all), ?2 the earliest start.
constexpr const char *kRunFilter = "(?1 IS NULL OR r.plan_name = ?1) AND r.started_at >= ?2";

void bind_filter(Statement &s, const RunFilter &filter) {
    s.bind_text_or_null(1, filter.plan).bind(2, filter.since);
}

}  // namespace

std::vector<ItemYield> load_yields(const ResultsDb &db, const RunFilter &filter) {
    std::string sql = std::string(R"sql(
SELECT r.id, r.plan_name, i.name, i.position, r.serial, i.verdict, r.interrupted
FROM items i JOIN runs r ON r.id = i.run_id
WHERE )sql") + kRunFilter + " ORDER BY r.started_at, r.id, i.position";
    Statement q(db, sql.c_str());
    bind_filter(q, filter);
    struct Unit {
        bool first_passed = false;
        bool last_passed = false;
    };
    struct Group {
        ItemYield yield;
        std::map<std::string, Unit> units;
    };
    std::map<std::pair<std::string, std::string>, Group> groups;
    while (q.step()) {
        Group &g = groups[{q.text(1), q.text(2)}];
        g.yield.plan = q.text(1);
        g.yield.item = q.text(2);
        g.yield.position = static_cast<int>(q.integer(3));
        std::string verdict = q.text(5);
        if (q.integer(6) != 0 || verdict == "NOT RUN" || verdict == "INTERRUPTED") {
            ++g.yield.left_out;
            continue;
        }
        ++g.yield.runs;
        // A run without a serial is a unit of its own.
        std::string unit = q.is_null(4) || q.text(4).empty() ? "run " + std::to_string(q.integer(0)) : "serial " + q.text(4);
        bool passed = verdict == "PASS";
        auto [it, first] = g.units.try_emplace(unit);
        if (first) it->second.first_passed = passed;
        it->second.last_passed = passed;
    }
    std::vector<ItemYield> out;
    for (auto &[key, g] : groups) {
        g.yield.units = g.units.size();
        for (const auto &[name, unit] : g.units) {
            g.yield.first_passed += unit.first_passed;
            g.yield.last_passed += unit.last_passed;
        }
        out.push_back(g.yield);
    }
    std::sort(out.begin(), out.end(), [](const ItemYield &a, const ItemYield &b) {
        return std::tie(a.plan, a.position, a.item) < std::tie(b.plan, b.position, b.item);
    });
    return out;
}

namespace {

// The rows of every series, oldest run first: ?3 .. ?5 narrow it to one series when given.
std::string series_sql(const SeriesChoice &choice, const char *columns, const char *order) {
    return std::string("SELECT ") + columns + R"sql(
FROM measurements m JOIN items i ON i.id = m.item_id JOIN runs r ON r.id = i.run_id
WHERE m.attempt IS NULL AND r.interrupted = 0 AND (?3 IS NULL OR i.name = ?3) AND (?4 IS NULL OR m.name = ?4)
  AND )sql" + kRunFilter +
           (choice.passed_only ? " AND i.verdict = 'PASS' AND i.expect = 'pass'"
                               : " AND i.verdict IN ('PASS', 'FAIL', 'ERROR')") +
           " ORDER BY " + order;
}

using SeriesKey = std::tuple<std::string, std::string, std::string>;

// Only one series' finite values: a plan filter of its own (?6), whatever the choice's.
std::string one_series_sql(const SeriesChoice &choice, const char *order) {
    std::string sql = series_sql(choice, "m.value", order);
    sql.replace(sql.find("m.attempt IS NULL"), 17, "m.attempt IS NULL AND m.value IS NOT NULL AND r.plan_name = ?6");
    return sql;
}

}  // namespace

std::vector<MeasurementSeries> load_series(const ResultsDb &db, const SeriesChoice &choice) {
    std::string sql = series_sql(choice, R"sql(r.plan_name, i.name, i.position, i.subcmd, m.name, m.value, m.low,
  m.high, m.low_missing, m.high_missing, m.unit, m.inside)sql", "r.started_at, r.id, m.id");
    std::map<SeriesKey, MeasurementSeries> series;
    {
        Statement q(db, sql.c_str());
        bind_filter(q, choice.filter);
        while (q.step()) {
            MeasurementSeries &s = series[{q.text(0), q.text(1), q.text(4)}];
            bool seen = !s.name.empty();
            if (!seen) s.first_seen = series.size();
            s.plan = q.text(0);
            s.item = q.text(1);
            s.position = static_cast<int>(q.integer(2));
            s.subcmd = q.text(3);
            s.name = q.text(4);
            s.unit = q.text(10);
            std::optional<double> value = q.optional_real(5);
            if (value) s.spread.add(*value);
            else ++s.non_finite;
            if (value && q.integer(11) == 0) ++s.outside;
            Limits limits;
            if (q.integer(8) == 0) limits.low = q.optional_real(6);
            if (q.integer(9) == 0) limits.high = q.optional_real(7);
            if (seen && (limits.low != s.limits.low || limits.high != s.limits.high)) s.limits_changed = true;
            s.limits = limits;
        }
    }
    // Near a limit is judged against the latest limits, known only now: a second pass.
    Statement again(db, sql.c_str());
    bind_filter(again, choice.filter);
    while (again.step()) {
        std::optional<double> value = again.optional_real(5);
        if (!value) continue;
        MeasurementSeries &s = series[{again.text(0), again.text(1), again.text(4)}];
        if (near_limit(*value, s.limits)) ++s.near;
    }
    std::vector<MeasurementSeries> out;
    for (auto &[key, s] : series) out.push_back(std::move(s));
    std::sort(out.begin(), out.end(), [](const MeasurementSeries &a, const MeasurementSeries &b) {
        return std::tie(a.plan, a.position, a.item, a.first_seen) < std::tie(b.plan, b.position, b.item, b.first_seen);
    });
    return out;
}

std::vector<double> series_percentiles(const ResultsDb &db, const SeriesChoice &choice,
                                       const MeasurementSeries &series, const std::vector<double> &ps) {
    size_t n = series.spread.count;
    std::string sql = one_series_sql(choice, "m.value") + " LIMIT 2 OFFSET ?5";
    Statement q(db, sql.c_str());
    std::vector<double> out;
    for (double p : ps) {
        if (n == 0) {
            out.push_back(std::nan(""));
            continue;
        }
        auto [below, part] = percentile_place(p, n);
        q.reset();
        bind_filter(q, choice.filter);
        q.bind(3, series.item).bind(4, series.name).bind(5, static_cast<long long>(below)).bind(6, series.plan);
        std::vector<double> two;
        while (q.step()) two.push_back(q.real(0));
        if (two.empty()) {
            out.push_back(std::nan(""));
            continue;
        }
        out.push_back(two.size() < 2 ? two[0] : two[0] + part * (two[1] - two[0]));
    }
    return out;
}

void for_each_value(const ResultsDb &db, const SeriesChoice &choice, const MeasurementSeries &series,
                    const std::function<void(double)> &take) {
    std::string sql = one_series_sql(choice, "r.started_at, r.id, m.id");
    Statement q(db, sql.c_str());
    bind_filter(q, choice.filter);
    q.bind(3, series.item).bind(4, series.name).bind(6, series.plan);
    while (q.step()) take(q.real(0));
}

}  // namespace kivhost
