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

// What the figures are drawn from: one plan or all, runs started at or after `since` and
// before `until`, of one station or line or all.
struct RunFilter {
    std::string plan;     // empty: every plan
    std::string since;    // a db_time() text, or empty
    std::string until;    // a db_time() text, or empty: up to now
    std::string station;  // empty: every station
    std::string line;     // empty: every line
};

// "2026-12-23", "2026-12-23T06:12", "2026-12-23T06:12:03(.123)(Z)" in UTC as a db_time()
// text; nullopt when the text is no such date (or no such day).
std::optional<std::string> parse_utc_time(const std::string &text);

// The bins of a histogram over the range of its values, so that their spread shows however
// wide the limits are, and the axis it is drawn on: the bins and the limits, with round ends.
struct Histogram {
    double from = 0, to = 0;            // the bins', multiples of their round width
    double axis_from = 0, axis_to = 0;  // holds the bins and has every limit inside
    std::vector<size_t> counts;

    void add(double v);             // a value that is not finite is left out
    size_t bin_of(double v) const;  // the bin a finite value falls in
};
// Empty bins of a round width (1, 2 or 5 times a power of ten), at most about `bins` of them,
// over [lo, hi] (the least and greatest value to come; the limits' range when there is none),
// so that values can be added as they are read.
Histogram histogram_over(double lo, double hi, const Limits &limits, size_t bins = 20);

// The two bands near a limit that near_limit() counts: a value v inside the limits is near
// when v - low <= low_band or high - v <= high_band.
struct NearBands {
    double low_band = 0, high_band = 0;
};
NearBands near_bands(const Limits &limits);

struct ItemYield {
    std::string plan, item;
    int position = 0;         // in the plan's latest run, for the order shown
    size_t runs = 0;          // runs of the item that count for yield
    size_t units = 0;
    size_t first_passed = 0;  // units whose first run of the item passed
    size_t last_passed = 0;   // units whose last run of the item passed
    size_t left_out = 0;      // interrupted runs and items not run or interrupted
};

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
    std::vector<double> percentiles;  // those the query asked for, NaN without values
    Histogram histogram;              // when the query asked for bins
};

// What a history query reads. The series hold the reported value of every measurement
// (attempt NULL) of the items that ran to their end (PASS, FAIL or ERROR) in runs that were not
// interrupted; with `passed_only`, only of items that passed and expected to.
struct HistoryQuery {
    RunFilter filter;
    bool yields = true;
    bool series = true;
    bool passed_only = false;
    std::vector<double> percentiles;  // 0..100, for each series
    size_t histogram_bins = 0;        // 0: no histogram
};

struct History {
    std::vector<ItemYield> yields;           // in plan order
    std::vector<MeasurementSeries> series;   // in plan order, then as the measurements came
};

// The figures of one series whose finite values are all in `values` (reordered): near-limit
// count, percentiles by selection and the histogram, as the query asks.
void finish_series(MeasurementSeries &series, std::vector<double> &values, const HistoryQuery &query);

// The p-th percentiles (0..100) of `values` (reordered), interpolated between neighbours as
// PostgreSQL's percentile_cont does; NaN without values.
std::vector<double> percentiles_of(std::vector<double> &values, const std::vector<double> &ps);

// Yields, then series, in the order the tables show them.
void sort_history(History &history);

}  // namespace kivhost
