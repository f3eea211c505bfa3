// Stream limits read from a plan's [item.limits]: the forms it takes and each mistake at its line.
#include <gtest/gtest.h>

#include "input/stream_limits_input.h"
#include "refusal.h"
#include "input/toml_input.h"

namespace kivhost {
namespace {

// Feeds short TOML texts to read_stream_limits without a file, and checks the limits that come out
// and the wording of each refusal. Both tests go through read(), which parses under the name
// plan.toml, so the expected errors start with that name. Each text must hold a [limits] table or
// a subtable of it, because read() takes that table as given.
StreamLimits read(const std::string &text) {
    toml::table root = parse_toml(text, "plan.toml");
    return read_stream_limits(*root["limits"].as_table(), "plan.toml");
}

TEST(StreamLimitsInput, ReadsRatesGapAndAxisRanges) {
    StreamLimits l = read("[limits]\nmin_rate_hz = 45\nmax_rate_hz = 60.5\nmax_gap_ms = 40\n"
                          "[limits.z]\nmean = [9.7, 9.9]\nsd = [0, 0.05]\n[limits.x]\nsd = [0.0, 0.1]\n");
    EXPECT_EQ(l.min_rate_hz, 45);
    EXPECT_EQ(l.max_rate_hz, 60.5);
    EXPECT_EQ(l.max_gap_ms, 40);
    EXPECT_EQ(l.mean.at("z"), Range(9.7, 9.9));
    EXPECT_EQ(l.sd.at("z"), Range(0, 0.05));
    EXPECT_EQ(l.sd.at("x"), Range(0, 0.1));
    // An axis may give only one of its two ranges; the other then has no entry in its map.
    EXPECT_EQ(l.mean.count("x"), 0u);
}

TEST(StreamLimitsInput, MistakesPointAtTheirKey) {
    struct Row {
        const char *text;
        const char *error;
    } rows[] = {
        {"[limits]\nmin_rate_hz = 45\nmax_rate = 60\n",
         "plan.toml:3:12: unknown stream limit 'max_rate' (did you mean 'max_rate_hz'?)"},
        {"[limits]\n\nmin_rate_hz = 0\n", "plan.toml:3:15: min_rate_hz must be above 0"},
        {"[limits]\nmax_gap_ms = nan\n", "plan.toml:2:14: max_gap_ms must be finite"},
        {"[limits]\nmax_gap_ms = \"40\"\n", "plan.toml:2:14: max_gap_ms must be a number"},
        {"[limits]\nmin_rate_hz = 60\nmax_rate_hz = 50\n", "plan.toml:2:15: min_rate_hz is above max_rate_hz"},
        {"[limits.z]\nmean = [9.9]\n", "plan.toml:2:8: z.mean must be [low, high]"},
        {"[limits.z]\nmean = [9.9, 9.7]\n", "plan.toml:2:8: z.mean: low is above high"},
        {"[limits.z]\nmean = [9.7, inf]\n", "plan.toml:2:14: z.mean must be finite"},
        {"[limits.z]\nmaen = [9.7, 9.9]\n", "plan.toml:2:8: unknown axis limit 'maen' (did you mean 'mean'?)"},
        {"[limits]\nz = 9.8\n", "plan.toml:2:5: limits of axis z are a table: mean = [low, high], sd = [low, high]"},
        {"[limits.w]\nmean = [1, 2]\n",
         "plan.toml:1:1: unknown stream limit 'w' (known: min_rate_hz, max_rate_hz, max_gap_ms, x, y, z, value)"},
    };
    // The whole message is compared, position included. Columns count from 1 and mostly point at
    // the value: "max_rate = " takes 11 characters, so its 60 on the third line is at 3:12.
    for (const Row &row : rows) {
        EXPECT_EQ(refusal_of([&] { read(row.text); }), row.error) << row.text;
    }
}

}  // namespace
}  // namespace kivhost
