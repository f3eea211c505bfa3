// The HTML page of a line's history in the results database: the yield of each item over the
// selected runs and a histogram of each measurement with its limits.
#pragma once

#include <string>
#include <vector>

#include "results/results_stats.h"
#include "page/run_page.h"

namespace kivhost {

// The bins of a histogram over a range that holds its values and the limits.
struct Histogram {
    double from = 0, to = 0;
    std::vector<size_t> counts;

    void add(double v);  // a value that is not finite is left out
};
// Empty bins over a range that holds [lo, hi] (the least and greatest value to come) and the
// limits, so that values can be added as they are read.
Histogram histogram_over(double lo, double hi, const Limits &limits, size_t bins = 20);

// `histograms[k]` is that of `series[k]`; `source` names the database and the selection in
// the page's header.
BuiltPage history_page(const std::vector<ItemYield> &yields, const std::vector<MeasurementSeries> &series,
                       const std::vector<Histogram> &histograms, const std::string &source);

}  // namespace kivhost
