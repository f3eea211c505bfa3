// The history page's histograms against the page room alone.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "page/history_page.h"

namespace kivhost {
namespace {

Histogram histogram(const std::vector<double> &values, const Limits &limits) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    Histogram h = histogram_over(lo, hi, limits);
    for (double v : values) h.add(v);
    return h;
}

// A histogram's bins hold its values and its axis its limits, whatever their size, and every
// finite value falls in one bin.
TEST(HistoryHistogram, RangeHoldsValuesAndLimits) {
    struct Case {
        std::vector<double> values;
        Limits limits;
        size_t finite;
    };
    const Case cases[] = {
        {{9.8, 9.81, 11.78}, {9.3, 10.3}, 3},
        {{5, 5, 5}, {}, 3},  // one value only: a range around it
        {{0.5}, {std::nullopt, 0.5}, 1},
        {{NAN, INFINITY, -INFINITY, 1.0}, {0.0, 2.0}, 1},
        {{2147483648.0, -2147483648.0}, {0.0, 1.0}, 2},
        {{DBL_MAX, -DBL_MAX, 0.0}, {-1.0, 1.0}, 3},
        {{}, {-1.0, 1.0}, 0},
    };
    for (const Case &c : cases) {
        Histogram h = histogram(c.values, c.limits);
        SCOPED_TRACE(testing::PrintToString(c.values));
        EXPECT_TRUE(std::isfinite(h.from) && std::isfinite(h.to) && h.from < h.to) << h.from << " " << h.to;
        EXPECT_TRUE(h.axis_from <= h.from && h.to <= h.axis_to);
        ASSERT_GE(h.counts.size(), 1u);
        ASSERT_LE(h.counts.size(), 80u);
        size_t counted = 0;
        for (size_t n : h.counts) counted += n;
        EXPECT_EQ(counted, c.finite);
        for (double v : c.values)
            if (std::isfinite(v)) {
                EXPECT_TRUE(h.from <= v && v <= h.to) << v;
            }
        for (auto limit : {c.limits.low, c.limits.high})
            if (limit) {
                EXPECT_TRUE(h.axis_from < *limit && *limit < h.axis_to) << *limit;
            }
    }
    // The bins are equal slices of the range: 9.8 and 9.81 share one, 11.78 is in the last.
    Histogram h = histogram({9.8, 9.81, 11.78}, {9.3, 10.3});
    EXPECT_EQ(h.counts.back(), 1u);
    EXPECT_EQ(*std::max_element(h.counts.begin(), h.counts.end()), 2u);
    // Ten phones within a hundredth, in a window a hundred times wider: the bins span the values,
    // a thousandth wide, and the axis ends at round numbers around the limits.
    std::vector<double> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(9.8 + 0.001 * i);
    h = histogram(ten, {9.3, 10.3});
    EXPECT_DOUBLE_EQ(h.from, 9.8);
    EXPECT_NEAR(h.to, 9.809, 1e-9);
    EXPECT_GE(h.counts.size(), 5u);
    EXPECT_LE(*std::max_element(h.counts.begin(), h.counts.end()), 2u);
    EXPECT_DOUBLE_EQ(h.axis_from, 9.2);
    EXPECT_DOUBLE_EQ(h.axis_to, 10.4);
}

}  // namespace
}  // namespace kivhost
