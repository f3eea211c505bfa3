// The HTML page of a line's history in the results database: the yield of each item over the
// selected runs and a histogram of each measurement with its limits.
#pragma once

#include <string>
#include <vector>

#include "results/results_stats.h"
#include "page/run_page.h"

namespace kivhost {

// The bins of a histogram over the range of its values, so that their spread shows however
// wide the limits are, and the axis it is drawn on: the bins and the limits, with round ends.
struct Histogram {
    double from = 0, to = 0;            // the bins', multiples of their round width
    double axis_from = 0, axis_to = 0;  // holds the bins and has every limit inside
    std::vector<size_t> counts;

    void add(double v);  // a value that is not finite is left out
};
// Empty bins of a round width (1, 2 or 5 times a power of ten), at most about `bins` of them,
// over [lo, hi] (the least and greatest value to come; the limits' range when there is none),
// so that values can be added as they are read.
Histogram histogram_over(double lo, double hi, const Limits &limits, size_t bins = 20);

// `histograms[k]` is that of `series[k]`; `source` names the database and the selection in
// the page's header.
BuiltPage history_page(const std::vector<ItemYield> &yields, const std::vector<MeasurementSeries> &series,
                       const std::vector<Histogram> &histograms, const std::string &source);

}  // namespace kivhost
