// The HTML page of a line's history in the results database: the yield of each item over the
// selected runs and a histogram of each measurement with its limits.
#pragma once

#include <string>
#include <vector>

#include "results_stats.h"
#include "run_page.h"

namespace kivhost {

// The bins of a histogram of `values` (finite) over a range that holds them and the limits.
struct Histogram {
    double from = 0, to = 0;
    std::vector<size_t> counts;
};
Histogram histogram(const std::vector<double> &values, const Limits &limits, size_t bins = 20);

// `source` names the database and the selection in the page's header.
BuiltPage history_page(const std::vector<ItemYield> &yields, const std::vector<MeasurementSeries> &series,
                       const std::string &source);

}  // namespace kivhost
