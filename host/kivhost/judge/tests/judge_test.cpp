// The judge room against its library alone: the module's reading texts parsed, and the
// figures of a stream.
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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "judge/measurements.h"
#include "judge/readings.h"

namespace kivhost {
namespace {

struct Parsed {
    const char *text;
    bool ok;
    int count;
    double first;
    const char *calibration;
};

TEST(ParseReading, TableOfResultTexts) {
    const Parsed cases[] = {
        {"Acc\nx = 0.1\ny = -0.2\nz = 9.81\ncalibration result = success \n", true, 3, 0.1, "success"},
        {"Bar\nvalue = 101.5\n", true, 1, 101.5, ""},
        {"Lux\nvalue = 3.00000\ncalibration result = not support \n", true, 1, 3.0, "not support"},
        {"Acc\nx = nan\ny = -nan\nz = inf\n", true, 3, NAN, ""},
        {"", false, 0, 0, ""},
        {"Acc\n", false, 0, 0, ""},
        {"Acc\nx = 1\ny = 2\n", false, 0, 0, ""},           // two axes
        {"Acc\nx = 1\ny = two\nz = 3\n", false, 0, 0, ""},  // not a number
        {"Bar\nvalue = 1\nvalue = 2\n", false, 0, 0, ""},
        {"Acc\nz = 1\ny = 2\nx = 3\n", false, 0, 0, ""},    // axes out of order
        {"Mag\nx = -39.59941\ny = 1e3\nz = 1234567890.1234567\n", true, 3, -39.59941, ""},
        {"Mag\nx = 1.2.3\ny = 0\nz = 0\n", false, 0, 0, ""},
        {"Mag\nx = -\ny = 0\nz = 0\n", false, 0, 0, ""},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        Reading r;
        ASSERT_EQ(parse_reading(c.text, std::strlen(c.text), r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.count, c.count);
        if (std::isnan(c.first))
            EXPECT_TRUE(std::isnan(r.values[0]));
        else
            EXPECT_DOUBLE_EQ(r.values[0], c.first);
        EXPECT_STREQ(r.calibration, c.calibration);
    }
    // The module's "%5.5f" values read back exactly as strtod reads them.
    Reading r;
    char text[128];
    for (int i = 0; i < 20000; ++i) {
        double v = (std::rand() - RAND_MAX / 2) / 997.0;
        std::snprintf(text, sizeof text, "Acc\nx = %5.5f\ny = %5.5f\nz = %5.5f\n", v, v * 1e6, -v / 1e4);
        ASSERT_TRUE(parse_reading(text, std::strlen(text), r)) << text;
        char printed[64];
        std::snprintf(printed, sizeof printed, "%5.5f", v * 1e6);
        EXPECT_EQ(r.values[1], std::strtod(printed, nullptr)) << printed;
    }
    const char with_nul[] = "Acc\nx = 1\0\ny = 2\nz = 3\n";
    EXPECT_FALSE(parse_reading(with_nul, sizeof with_nul - 1, r));
}

// The module's own form is read in one pass; any other form of a reading by a general reading.
// Both give the same reading: a text with a blank line after it is no longer the module's form.
TEST(ParseReading, ModuleFormReadsAsTheGeneralForm) {
    auto same_bits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    auto check = [&](const std::string &text) {
        SCOPED_TRACE(text);
        Reading fast{}, general{};
        bool ok = parse_reading(text.data(), text.size(), fast);
        std::string other = text + "\n";
        ASSERT_EQ(parse_reading(other.data(), other.size(), general), ok);
        if (!ok) return;
        ASSERT_EQ(fast.count, general.count);
        EXPECT_STREQ(fast.sensor, general.sensor);
        EXPECT_STREQ(fast.calibration, general.calibration);
        for (int i = 0; i < fast.count; ++i) {
            EXPECT_TRUE(same_bits(fast.values[i], general.values[i])) << i;
            std::string printed = text.substr(fast.value_at[i], fast.value_length[i]);
            EXPECT_EQ(printed, other.substr(general.value_at[i], general.value_length[i]));
            EXPECT_TRUE(same_bits(fast.values[i], std::strtod(printed.c_str(), nullptr))) << printed;
        }
    };
    const char *const texts[] = {
        "Mag\nx = 20.00000\ny = -5.00000\nz = -40.00000\n",
        "Acc\nx = -0.04547\ny = 0.05517\nz = 9.80454\ncalibration result = success \n",
        "Lux\nvalue = 3.00000\ncalibration result = not support \n",
        "Gyr\nx =   nan\ny =  -nan\nz =   inf\n",  // "%5.5f" pads them to five
        "Gyr\nx =  -inf\ny = -0.00000\nz = 0.00000\n",
        "Mag\nx = 340282346638528859811704183484516925440.00000\ny = 1.5\nz = 12345678901.12345\n",
        "Step Counter\nvalue = 1.00000\n",
        "FifteenBytesNam\nvalue = 1.00000\n",
        "SixteenBytesName\nvalue = 1.00000\n",  // too long a name for any form
        "Acc\nx = 1.00000\ny = 2.00000\n",
        "Acc\nx = 1.0000a\ny = 2.00000\nz = 3.00000\n",
        "Bar\nvalue = 1.00000\nvalue = 2.00000\n",
        "Bar\nvalue = 1.00000\ncalibration result = a word far too long\n",
    };
    for (const char *text : texts) check(text);
    Reading r;
    const std::string nans = texts[3];
    ASSERT_TRUE(parse_reading(nans.data(), nans.size(), r));
    EXPECT_TRUE(std::isnan(r.values[0]) && !std::signbit(r.values[0]));
    EXPECT_TRUE(std::isnan(r.values[1]) && std::signbit(r.values[1]));
    EXPECT_EQ(r.values[2], INFINITY);
    // Floats as a sensor gives them, printed as the module prints them.
    std::srand(21);
    char text[512];
    for (int i = 0; i < 5000; ++i) {
        float v[3];
        for (float &x : v) {
            uint32_t bits = (static_cast<uint32_t>(std::rand()) << 16) ^ static_cast<uint32_t>(std::rand());
            std::memcpy(&x, &bits, sizeof x);
            if (i % 3 == 0) x = static_cast<float>((std::rand() - RAND_MAX / 2) / 1000.0);
        }
        std::snprintf(text, sizeof text, "Acc\nx = %5.5f\ny = %5.5f\nz = %5.5f\n", v[0], v[1], v[2]);
        check(text);
        if (HasFailure()) break;
    }
}

StreamSummary stream_of(const std::vector<std::vector<double>> &readings) {
    StreamFigures f;
    int64_t t = 0;
    for (const auto &values : readings) {
        Reading r{};
        std::strcpy(r.sensor, "Acc");
        r.count = static_cast<int>(values.size());
        for (size_t i = 0; i < values.size(); ++i) r.values[i] = values[i];
        f.add(r, t += 10000000);
    }
    return summarize(f, 10, 1.0);
}

TEST(StreamFigures, StuckWhenAllIdenticalOrAllNonFinite) {
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        std::vector<std::vector<double>> readings;
        bool stuck;
        uint64_t nonfinite;
    };
    const Case cases[] = {
        {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, true, 0},
        {{{nan, nan, nan}, {nan, nan, nan}}, true, 2},  // NaN never equals itself
        {{{nan, 1, 1}}, true, 1},                       // the one reading is not finite
        {{{inf, 0, 0}, {nan, 0, 0}}, true, 2},
        {{{1, 2, 3}, {1, 2, 3.5}}, false, 0},
        {{{1, 2, 3}, {nan, 2, 3}, {1, 2, 4}}, false, 1},
        {{{1, 2, 3}}, false, 0},
    };
    for (const Case &c : cases) {
        StreamSummary s = stream_of(c.readings);
        EXPECT_EQ(s.stuck, c.stuck) << c.readings.size();
        EXPECT_EQ(s.nonfinite, c.nonfinite) << c.readings.size();
    }
}

TEST(StreamFigures, MeanAndSpreadCoverOnlyFiniteValues) {
    StreamSummary s = stream_of({{1, 0, 0}, {NAN, 0, 0}, {3, 0, 0}, {INFINITY, 0, 0}});
    ASSERT_EQ(s.axes.size(), 3u);
    EXPECT_DOUBLE_EQ(s.axes[0].mean, 2.0);
    EXPECT_NEAR(s.axes[0].sd, std::sqrt(2.0), 1e-12);
    EXPECT_EQ(s.nonfinite, 2u);
    std::vector<std::string> lines = summary_lines(s);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  2 readings held a value that is not a finite number"),
              lines.end());
}

// A value is marginal when it lies inside both limits but less than the share of the window
// from one of them (docs/event-stream.md): exactly at that distance it is not. 0.25 of [0, 4]
// is 1 exactly, in binary too.
TEST(MarginalValues, TheBandsEdgeIsNotMarginal) {
    struct Case {
        double value;
        std::optional<double> low, high;
        bool marginal;
    } cases[] = {
        {0.999, 0.0, 4.0, true},   {1.0, 0.0, 4.0, false}, {2.0, 0.0, 4.0, false},
        {3.0, 0.0, 4.0, false},    {3.001, 0.0, 4.0, true}, {0.0, 0.0, 4.0, true},
        {4.5, 0.0, 4.0, false},    // outside: failed, not marginal
        {0.5, 0.0, std::nullopt, false},  // a single limit: never
    };
    for (const Case &c : cases) {
        std::vector<Measurement> ms(1);
        ms[0].value = c.value;
        ms[0].low = c.low;
        ms[0].high = c.high;
        ms[0].inside = (!c.low || *c.low <= c.value) && (!c.high || c.value <= *c.high);
        mark_marginal(ms, 0.25);
        EXPECT_EQ(ms[0].marginal, c.marginal) << c.value;
    }
}

}  // namespace
}  // namespace kivhost
