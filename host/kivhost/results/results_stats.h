// Figures drawn from the results database: yields per item, and per measurement its spread,
// its capability against its limits (Cpk) and its share of values near a limit. The sums are
// plain functions, so that each definition is tested on a table of cases.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "results/results_db.h"

namespace kivhost {

// A limit that the module read as 0 because its key was not given is no limit for the figures.
struct Limits {
    std::optional<double> low, high;
};

// Cpk = min(high - mean, mean - low) / (3 sd), one-sided when a limit is absent; nullopt when
// sd is 0 (or not finite) or there is no limit at all.
std::optional<double> cpk(double mean, double sd, const Limits &limits);

// Inside the limits and within 10 % of one: 10 % of the span from either limit, or with one
// limit 10 % of its magnitude. False without limits.
bool near_limit(double value, const Limits &limits);

// The share of `values` near a limit as above; nullopt without limits or values.
std::optional<double> near_limit_share(const std::vector<double> &values, const Limits &limits);

// Where the p-th percentile (0..100) of n sorted values lies: between the value at `below`
// and the next, `part` of the way (0 at the last value).
struct PercentilePlace {
    size_t below;
    double part;
};
PercentilePlace percentile_place(double p, size_t n);

// Count, mean, sd, min and max, kept as values arrive (Welford's running sums), in constant
// memory however long the history.
struct Spread {
    size_t count = 0;  // finite values
    double mean = 0, min = 0, max = 0;
    double m2 = 0;     // sum of squared deviations from the running mean

    void add(double v);
    double sd() const;  // the sample's (n - 1); 0 for fewer than two values
};
Spread spread(const std::vector<double> &values);

// What the figures are drawn from: one plan or all, runs started at or after `since`.
struct RunFilter {
    std::string plan;   // empty: every plan
    std::string since;  // a db_time() text, or empty
};

// "2026-12-23", "2026-12-23T06:12", "2026-12-23T06:12:03(.123)(Z)" in UTC as a db_time()
// text; nullopt when the text is no such date (or no such day).
std::optional<std::string> parse_utc_time(const std::string &text);

struct ItemYield {
    std::string plan, item;
    int position = 0;         // in the plan's latest run, for the order shown
    size_t runs = 0;          // runs of the item that count for yield
    size_t units = 0;
    size_t first_passed = 0;  // units whose first run of the item passed
    size_t last_passed = 0;   // units whose last run of the item passed
    size_t left_out = 0;      // interrupted runs and items not run or interrupted
};

// Every item of the filtered runs, in plan order.
std::vector<ItemYield> load_yields(const ResultsDb &db, const RunFilter &filter);

struct MeasurementSeries {
    std::string plan, item, name, unit, subcmd;
    int position = 0;
    size_t first_seen = 0;       // the order the measurements came in, within an item
    Spread spread;               // of the finite values
    size_t near = 0;             // values near a limit of the latest run (near_limit)
    size_t non_finite = 0;       // NaN, infinite or not measured
    size_t outside = 0;          // judged outside its limits when measured
    Limits limits;               // of the latest run
    bool limits_changed = false; // earlier runs held it against other limits
};

// Which measurements a series holds.
struct SeriesChoice {
    RunFilter filter;
    bool passed_only = false;  // only of items that passed and expected to
};

// The reported value of every measurement (attempt NULL) of the items that ran to their end
// (PASS, FAIL or ERROR) in runs that were not interrupted, summed up per plan, item and name
// without holding the values.
std::vector<MeasurementSeries> load_series(const ResultsDb &db, const SeriesChoice &choice);

// The p-th percentiles (0..100) of one series' finite values, interpolated between neighbours,
// read from the database value by value; NaN without values.
std::vector<double> series_percentiles(const ResultsDb &db, const SeriesChoice &choice,
                                       const MeasurementSeries &series, const std::vector<double> &ps);

// Every finite value of one series, in the order the runs came, handed to `take` one by one.
void for_each_value(const ResultsDb &db, const SeriesChoice &choice, const MeasurementSeries &series,
                    const std::function<void(double)> &take);

}  // namespace kivhost
