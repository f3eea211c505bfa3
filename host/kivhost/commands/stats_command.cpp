// `kivhost stats`.
#include "commands/stats_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kivhost {

namespace {

using nlohmann::json;

// NaN stands for a figure that too few values can give: a mean needs one, a standard deviation
// two.
double if_counted(size_t count, size_t needed, double v) { return count >= needed ? v : std::nan(""); }

// The share with one decimal, 3 of 5 as "60.0 %". "-" for an empty whole keeps a division by zero
// out of the table.
std::string percent_text(size_t part, size_t whole) {
    if (whole == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buffer;
}

// The same share for JSON, as a fraction: 3 of 5 gives 0.6. No value for an empty whole, which
// number_or_null writes as null, so that a reader can tell "no units" from a yield of 0.
std::optional<double> share(size_t part, size_t whole) {
    if (whole == 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

// The share of a series' values near a limit; none without limits or values.
std::optional<double> near_share(const MeasurementSeries &s) {
    // One limit is enough for a share. With 3 of 60 values near it the result is 0.05; a series
    // with no limit has none, which differs from 0, no value near.
    if (s.spread.count == 0 || (!s.limits.low && !s.limits.high)) return std::nullopt;
    return static_cast<double>(s.near) / static_cast<double>(s.spread.count);
}

// The first row of stats: the units' yield, the runs, the bench runs apart.
std::string unit_yield_line(const UnitYield &y) {
    std::string line = "units " + std::to_string(y.units) + ", " + std::to_string(y.runs) + (y.runs == 1 ? " run" : " runs") +
                       ": " + yield_text(y.units, y.first_passed, y.finally_passed);
    // Bench runs have no serial to tell units apart by, so they are named after the yield and not
    // counted in it.
    if (y.bench_runs)
        line += "; " + std::to_string(y.bench_runs) + (y.bench_runs == 1 ? " bench run" : " bench runs") +
                " without a serial, not in unit yield";
    return line;
}

json unit_yield_json(const UnitYield &y) {
    return {{"units", y.units},
            {"first_passed", y.first_passed},
            {"finally_passed", y.finally_passed},
            {"first_pass_yield", number_or_null(share(y.first_passed, y.units))},
            {"final_yield", number_or_null(share(y.finally_passed, y.units))},
            {"runs", y.runs},
            {"bench_runs", y.bench_runs}};
}

}  // namespace

int command_stats(const QueryOptions &options) {
    // One filter serves both the history and the unit yield, so the first row and the tables cover
    // the same selection.
    RunFilter filter = filter_of(options);
    std::unique_ptr<ResultsStore> db = open_query_db(options);
    // Checked before the queries, so that a plan the database does not have is not mistaken for
    // one without matching runs.
    check_plan_exists(*db, options.plan);
    HistoryQuery query;
    query.filter = filter;
    History history = read_history(*db, options, query);
    // Asked for separately because it cannot be added up from the items: a unit counts under each
    // item it ran, and its own yield is about whole runs.
    UnitYield units = read_store(options, [&] { return db->unit_yield(filter); });
    const std::vector<ItemYield> &yields = history.yields;
    const std::vector<MeasurementSeries> &series = history.series;

    // JSON returns before the text for an empty result: with no runs the object still has its
    // keys, with empty "items" and "measurements".
    if (options.json) {
        json out = {{"db", db->shown()},
                    {"plan", options.plan.empty() ? json(nullptr) : json(options.plan)},
                    {"since", filter.since.empty() ? json(nullptr) : json(filter.since)},
                    {"until", filter.until.empty() ? json(nullptr) : json(filter.until)},
                    {"unit_yield", unit_yield_json(units)},
                    {"items", json::array()},
                    {"measurements", json::array()}};
        for (const ItemYield &y : yields)
            out["items"].push_back({{"plan", y.plan},
                                    {"item", y.item},
                                    {"runs", y.runs},
                                    {"units", y.units},
                                    {"first_pass_yield", number_or_null(share(y.first_passed, y.units))},
                                    {"final_yield", number_or_null(share(y.last_passed, y.units))},
                                    {"left_out", y.left_out}});
        for (const MeasurementSeries &s : series) {
            const Spread &sp = s.spread;
            // Mean, min and max need one value, sd and cpk two. Below that the key stays and is
            // null, so each series has the same keys.
            bool any = sp.count > 0;
            out["measurements"].push_back(
                {{"plan", s.plan},
                 {"item", s.item},
                 {"name", s.name},
                 {"unit", s.unit},
                 {"count", sp.count},
                 {"not_finite", s.non_finite},
                 {"outside", s.outside},
                 {"mean", any ? number_or_null(sp.mean) : json(nullptr)},
                 {"sd", sp.count >= 2 ? number_or_null(sp.sd()) : json(nullptr)},
                 {"min", any ? number_or_null(sp.min) : json(nullptr)},
                 {"max", any ? number_or_null(sp.max) : json(nullptr)},
                 {"low", number_or_null(s.limits.low)},
                 {"high", number_or_null(s.limits.high)},
                 {"limits_changed", s.limits_changed},
                 {"cpk", sp.count >= 2 ? number_or_null(cpk(sp.mean, sp.sd(), s.limits)) : json(nullptr)},
                 {"near_limit_share", number_or_null(near_share(s))}});
        }
        std::printf("%s\n", out.dump(2).c_str());
        return flushed();
    }

    // Says whether the filter may be the reason: "that match" is added only when one is set.
    if (yields.empty()) {
        std::printf("no runs in '%s'%s\n", db->shown().c_str(), any_filter(filter) ? " that match" : "");
        return flushed();
    }
    std::printf("%s\n\n", unit_yield_line(units).c_str());
    std::vector<std::vector<std::string>> rows{{"item", "runs", "units", "first-pass yield", "final yield"}};
    for (const ItemYield &y : yields)
        rows.push_back({label(y.plan, y.item), std::to_string(y.runs), std::to_string(y.units),
                        percent_text(y.first_passed, y.units), percent_text(y.last_passed, y.units)});
    print_lines(rows);
    // Runs without measurements end after the item table, with no empty second table.
    if (series.empty()) return flushed();
    std::printf("\n");
    rows = {{"measurement", "n", "mean", "sd", "min", "max", "limits", "Cpk", "near limit"}};
    for (const MeasurementSeries &s : series) {
        const Spread &sp = s.spread;
        std::string limits = "[" + number_text(s.limits.low) + ", " + number_text(s.limits.high) + "]";
        // The star points to the footnote under the table, which is printed when at least one
        // series has it.
        if (s.limits_changed) limits += "*";
        std::string name = label(s.plan, s.item) + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
        std::string n = std::to_string(sp.count);
        // Values that are not finite stay out of n: 58 usable ones and 2 others read "58 (+2 not
        // finite)".
        if (s.non_finite) n += " (+" + std::to_string(s.non_finite) + " not finite)";
        // percent_text takes counts, so the share is passed in thousandths, which are its one
        // decimal: 0.05 becomes 50 of 1000, "5.0 %", and a third becomes 333, "33.3 %".
        auto near = near_share(s);
        rows.push_back({name, n, number_text(if_counted(sp.count, 1, sp.mean)), number_text(if_counted(sp.count, 2, sp.sd())),
                        number_text(if_counted(sp.count, 1, sp.min)), number_text(if_counted(sp.count, 1, sp.max)), limits,
                        number_text(sp.count >= 2 ? cpk(sp.mean, sp.sd(), s.limits) : std::nullopt, "%.2f"),
                        near ? percent_text(static_cast<size_t>(std::lround(*near * 1000)), 1000) : "-"});
    }
    print_lines(rows);
    if (std::any_of(series.begin(), series.end(), [](const MeasurementSeries &s) { return s.limits_changed; }))
        std::printf("* limits changed over these runs; the latest are shown\n");
    return flushed();
}

}  // namespace kivhost
