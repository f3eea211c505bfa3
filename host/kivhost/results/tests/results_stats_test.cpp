// The figures drawn from the results database, each on a table of cases worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "results/results_stats.h"

namespace kivhost {
namespace {

TEST(ResultsFigures, CpkAgainstTwoOneOrNoLimits) {
    struct Case {
        double mean, sd;
        Limits limits;
        std::optional<double> cpk;
    };
    const Case cases[] = {
        {10, 1, {0.0, 20.0}, 10.0 / 3},           // centred: (20 - 10) / 3
        {15, 1, {0.0, 20.0}, 5.0 / 3},            // the nearer limit counts
        {2, 0.5, {0.0, 20.0}, 2.0 / 1.5},         // near the low one
        {25, 1, {0.0, 20.0}, -5.0 / 3},           // outside: negative
        {10, 1, {std::nullopt, 16.0}, 2.0},       // one-sided, upper
        {10, 2, {4.0, std::nullopt}, 1.0},        // one-sided, lower
        {10, 1, {std::nullopt, std::nullopt}, std::nullopt},  // no limit, no figure
        {10, 0, {0.0, 20.0}, std::nullopt},       // no spread, no figure
        {10, NAN, {0.0, 20.0}, std::nullopt},
        {NAN, 1, {0.0, 20.0}, std::nullopt},
    };
    for (const Case &c : cases) {
        auto got = cpk(c.mean, c.sd, c.limits);
        ASSERT_EQ(got.has_value(), c.cpk.has_value()) << c.mean << " " << c.sd;
        if (got) {
            EXPECT_NEAR(*got, *c.cpk, 1e-12) << c.mean << " " << c.sd;
        }
    }
}

TEST(ResultsFigures, ShareNearALimit) {
    struct Case {
        std::vector<double> values;
        Limits limits;
        std::optional<double> share;
    };
    const Case cases[] = {
        // Band 1 from either end of [0, 10]: 0.5 and 9.5 and 10 are near, 5 is not, 11 is out.
        {{0.5, 5, 9.5, 10, 11}, {0.0, 10.0}, 3.0 / 5},
        {{1.0, 9.0}, {0.0, 10.0}, 1.0},  // the band's edges count
        {{95, 50}, {std::nullopt, 100.0}, 0.5},  // one limit: 10 % of its size
        {{-95, -50}, {std::nullopt, -100.0}, 0.0},  // above a high limit: outside, not near
        {{5}, {std::nullopt, std::nullopt}, std::nullopt},
        {{}, {0.0, 10.0}, std::nullopt},
    };
    for (const Case &c : cases) {
        auto got = near_limit_share(c.values, c.limits);
        ASSERT_EQ(got.has_value(), c.share.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.share, 1e-12);
        }
    }
}

TEST(ResultsFigures, SpreadAndPercentilePlaces) {
    Spread s = spread({2, 4, 4, 4, 5, 5, 7, 9});
    EXPECT_EQ(s.count, 8u);
    EXPECT_DOUBLE_EQ(s.mean, 5);
    EXPECT_NEAR(s.sd(), std::sqrt(32.0 / 7), 1e-12);  // the sample's, n - 1
    EXPECT_EQ(s.min, 2);
    EXPECT_EQ(s.max, 9);
    EXPECT_EQ(spread({3}).sd(), 0);
    // Far from zero, the running sums keep their digits.
    EXPECT_NEAR(spread({1e9 + 4, 1e9 + 7, 1e9 + 13, 1e9 + 16}).sd(), std::sqrt(30.0), 1e-6);

    struct Case {
        double p;
        size_t n, below;
        double part;
    };
    const Case cases[] = {
        {0, 5, 0, 0},     {50, 5, 2, 0},  {100, 5, 4, 0}, {0.1, 5, 0, 0.004}, {99.9, 5, 3, 0.996},
        {0.1, 1001, 1, 0}, {25, 2, 0, 0.25}, {50, 1, 0, 0},  {150, 5, 4, 0},     {-5, 5, 0, 0},
    };
    for (const Case &c : cases) {
        PercentilePlace at = percentile_place(c.p, c.n);
        EXPECT_EQ(at.below, c.below) << c.p << " of " << c.n;
        EXPECT_NEAR(at.part, c.part, 1e-9) << c.p << " of " << c.n;
    }
}

TEST(ResultsFigures, SinceTakesADateOrAUtcTime) {
    const std::pair<const char *, const char *> cases[] = {
        {"2026-12-23", "2026-12-23T00:00:00.000Z"},
        {"2026-12-23T06:12", "2026-12-23T06:12:00.000Z"},
        {"2026-12-23T06:12:03Z", "2026-12-23T06:12:03.000Z"},
        {"2026-12-23T06:12:03.5", "2026-12-23T06:12:03.500Z"},
        {"2024-02-29", "2024-02-29T00:00:00.000Z"},
        {"2026-02-29", nullptr},  // no such day
        {"2026-13-01", nullptr},
        {"2026-12-23T24:00", nullptr},
        {"2026-12-23T06:12+02:00", nullptr},  // only UTC: the database holds UTC
        {"23.12.2026", nullptr},
        {"yesterday", nullptr},
        {"2026-12-23'; DROP TABLE runs; --", nullptr},
        {"", nullptr},
    };
    for (auto [text, want] : cases) {
        auto got = parse_utc_time(text);
        if (!want) {
            EXPECT_FALSE(got) << text;
            continue;
        }
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(*got, want);
    }
}

}  // namespace
}  // namespace kivhost
