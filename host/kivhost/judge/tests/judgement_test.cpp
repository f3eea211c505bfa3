// The judge room's judgements as tables: the sensor table, stream verdicts and outcomes.
#include <gtest/gtest.h>
#include <hardware/vorn_sensors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "judge/outcome.h"
#include "judge/sensor_kinds.h"
#include "judge/stream_judgement.h"

namespace kivhost {
namespace {

// Pins down, as tables of input and expected result, how a sensor type is looked up, how a reading
// stream is judged and how a test's outcome is named and counted. The stream rows share one path:
// steady_stream builds a summary that passes, a row's function alters it or the limits,
// judge_stream judges the pair, and the failures must equal the row's list. Summary and limits are
// built afresh for each row, so rows do not affect one another. The expected strings are compared
// whole, so a change to wording, decimals or units has to be made here too.
TEST(SensorTable, TypeParameterIsReadAsTheModuleReadsIt) {
    struct Row {
        const char *type;
        int code;  // 0: not recognised
    } rows[] = {{"acc", 1}, {"accelerometer", 1}, {"acc_2", 1}, {"light", 5}, {"proximity", 8},
                {"hall", SENSOR_TYPE_HALL}, {"Acc", 0}, {"ac", 0}, {"", 0}, {"lux", 0}, {"pressure", 0}};
    // A lookup that finds nothing returns null, which is folded into code 0 so that one column
    // covers both cases. The rows show the matching rule: "acc_2" still finds code 1, so
    // characters after a known name are accepted, while the shortened "ac" and the capitalised
    // "Acc" find nothing.
    for (const Row &row : rows) {
        const SensorKind *kind = sensor_kind_by_type_param(row.type);
        EXPECT_EQ(kind ? kind->code : 0, row.code) << row.type;
    }
    EXPECT_EQ(sensor_kind_by_display("Prx")->code, 8);
    EXPECT_EQ(sensor_kind_by_code(SENSOR_TYPE_HALL)->judged, Judged::Not);
    // 14 is one past the highest code the masks of the next test reach; a code without a row gives
    // null rather than a default kind.
    EXPECT_EQ(sensor_kind_by_code(14), nullptr);
}

TEST(SensorTable, JudgementFollowsTheModulesMasks) {
    for (const SensorKind &k : sensor_kinds()) {
        // Bit n of a mask stands for sensor code n. 0xe1e has bits 1 to 4 and 9 to 11 set, 0x31e0
        // has bits 5 to 8, 12 and 13, and they share no bit, so the order of the two tests does
        // not matter. Code 5: 0xe1e >> 5 is 0x70, last bit 0; 0x31e0 >> 5 is 0x18f, last bit 1,
        // hence OneValue. The bound of 13 comes first because a shift by the width of an int or
        // more is undefined.
        bool three = k.code <= 13 && ((0xe1e >> k.code) & 1);
        bool one = k.code <= 13 && ((0x31e0 >> k.code) & 1);
        Judged expected = three ? Judged::ThreeAxes : one ? Judged::OneValue : Judged::Not;
        EXPECT_EQ(k.judged, expected) << k.display;
    }
}

// The baseline has to pass with default limits, or rows expecting no failure would break. At a
// delay of 20 ms the rows expect a default rate window of 45 to 110 Hz, and 50 Hz lies inside it.
StreamSummary steady_stream() {
    StreamSummary f;
    f.sensor = "Acc";
    f.readings = 250;
    f.delay_ms = 20;
    f.rate_hz = 50.0;
    f.largest_gap_ms = 20.4;
    f.axes = {{"x", 0.0, 0.02, -0.05, 0.05}, {"y", 0.0, 0.02, -0.05, 0.05}, {"z", 9.81, 0.02, 9.76, 9.86}};
    return f;
}

struct StreamRow {
    const char *name;
    // Gets both the summary and the limits by reference, so a row can move a figure, a limit or
    // both.
    std::function<void(StreamSummary &, StreamLimits &)> change;
    std::vector<StreamFailure> failures;
};

using R = StreamRule;

class StreamVerdict : public ::testing::TestWithParam<StreamRow> {};

TEST_P(StreamVerdict, FailsExactlyForItsRules) {
    StreamSummary f = steady_stream();
    StreamLimits l;
    GetParam().change(f, l);
    std::vector<StreamFailure> failures = judge_stream(f, l).failures;
    // Compares whole lists: a missing failure, an extra one or a different order fails the row, as
    // does the right text under the wrong rule.
    EXPECT_EQ(failures, GetParam().failures);
    // A report of format 1 kept the texts only: each names its rule again.
    for (const StreamFailure &failure : failures) EXPECT_EQ(stream_rule_of_text(failure.text), failure.rule) << failure.text;
}

// Some rows fix less obvious rules. Without a delay there is no default rate window, so 1 Hz
// passes. A maximum alone drops the default minimum too, so 10 Hz passes under a maximum of 60. A
// NaN rate fails, so a figure must be shown to be inside. The row's name becomes part of the
// test's name, so it must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    DefaultsAndLimits, StreamVerdict,
    ::testing::Values(
        StreamRow{"Steady", [](StreamSummary &, StreamLimits &) {}, {}},
        StreamRow{"NoReading", [](StreamSummary &f, StreamLimits &) { f = {}; f.delay_ms = 20; },
                  {{R::NoReading, "no reading arrived"}}},
        StreamRow{"StuckIdentical", [](StreamSummary &f, StreamLimits &) { f.stuck = true; },
                  {{R::StuckIdentical, "sensor stuck: all 250 readings identical"}}},
        StreamRow{"StuckNotFinite", [](StreamSummary &f, StreamLimits &) { f.nonfinite = 250; },
                  {{R::StuckNotFinite, "sensor stuck: all 250 readings not finite"}}},
        StreamRow{"OneReadingIsNotStuck",
                  [](StreamSummary &f, StreamLimits &) { f.readings = 1; f.stuck = true; f.delay_ms = 0; }, {}},
        StreamRow{"SlowByDefault", [](StreamSummary &f, StreamLimits &) { f.rate_hz = 40.0; },
                  {{R::OutsideLimits, "rate = 40.00000 outside [45.00000, 110.00000] Hz"}}},
        StreamRow{"FastByDefault", [](StreamSummary &f, StreamLimits &) { f.rate_hz = 111.0; },
                  {{R::OutsideLimits, "rate = 111.00000 outside [45.00000, 110.00000] Hz"}}},
        StreamRow{"NoDefaultRateWithoutDelay",
                  [](StreamSummary &f, StreamLimits &) { f.delay_ms = 0; f.rate_hz = 1.0; }, {}},
        StreamRow{"SlowByLimit", [](StreamSummary &, StreamLimits &l) { l.min_rate_hz = 55; },
                  {{R::OutsideLimits, "rate = 50.00000 below 55.00000 Hz"}}},
        StreamRow{"MaxRateOnlyReplacesTheDefault",
                  [](StreamSummary &f, StreamLimits &l) { f.rate_hz = 10.0; l.max_rate_hz = 60; }, {}},
        StreamRow{"RateNotMeasurable",
                  [](StreamSummary &f, StreamLimits &) { f.readings = 1; f.rate_hz.reset(); },
                  {{R::NotMeasured, "rate not measured (1 reading)"}}},
        StreamRow{"NaNRate", [](StreamSummary &f, StreamLimits &) { f.rate_hz = std::nan(""); },
                  {{R::OutsideLimits, "rate = nan outside [45.00000, 110.00000] Hz"}}},
        StreamRow{"LongGap", [](StreamSummary &f, StreamLimits &l) { f.largest_gap_ms = 80; l.max_gap_ms = 40; },
                  {{R::OutsideLimits, "largest_gap = 80.00000 above 40.00000 ms"}}},
        StreamRow{"MeanAndSdPerAxis",
                  [](StreamSummary &, StreamLimits &l) {
                      // z.mean is 9.81 and lies inside 9.7 to 9.9, so it adds no failure; x.mean
                      // of 0 misses 0.1 and z.sd of 0.02 exceeds 0.01. The failures are expected
                      // with x first although z is set first.
                      l.mean["z"] = {9.7, 9.9};
                      l.mean["x"] = {0.1, 0.2};
                      l.sd["z"] = {0, 0.01};
                  },
                  {{R::OutsideLimits, "x.mean = 0.00000 outside [0.10000, 0.20000] m/s²"},
                   {R::OutsideLimits, "z.sd = 0.02000 outside [0.00000, 0.01000] m/s²"}}},
        // Figures exactly on a limit are inside it, on either side.
        StreamRow{"OnEveryLimit",
                  [](StreamSummary &, StreamLimits &l) {
                      // Each number here equals a figure of steady_stream, as a low limit (z.mean,
                      // y.sd) or as a high one (x.mean, z.sd), so a strict comparison on either
                      // side would make this row fail.
                      l.min_rate_hz = 50;
                      l.max_gap_ms = 20.4;
                      l.mean["z"] = {9.81, 9.9};
                      l.mean["x"] = {-0.1, 0.0};
                      l.sd["y"] = {0.02, 0.03};
                      l.sd["z"] = {0.0, 0.02};
                  },
                  {}},
        StreamRow{"OnTheRateCeiling", [](StreamSummary &, StreamLimits &l) { l.max_rate_hz = 50; }, {}},
        StreamRow{"JustOutsideTheLowLimit", [](StreamSummary &, StreamLimits &l) { l.mean["z"] = {9.8100001, 9.9}; },
                  {{R::OutsideLimits, "z.mean = 9.81000 outside [9.81000, 9.90000] m/s²"}}},
        StreamRow{"AxisTheSensorHasNot", [](StreamSummary &, StreamLimits &l) { l.mean["value"] = {0, 1}; },
                  {{R::NotMeasured, "value.mean not measured (250 readings)"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StreamVerdict, EveryLimitIsAMeasurement) {
    StreamLimits l;
    l.max_gap_ms = 40;
    l.mean["z"] = {9.7, 9.9};
    StreamJudgement j = judge_stream(steady_stream(), l);
    // No rate limit is set, yet there are three measurements: the default window that follows from
    // the 20 ms delay counts as one. An axis figure without a limit, such as z.sd, adds none.
    ASSERT_EQ(j.measurements.size(), 3u);
    EXPECT_EQ(describe(j.measurements[0]), "rate = 50.00000 inside [45.00000, 110.00000] Hz");
    EXPECT_EQ(describe(j.measurements[1]), "largest_gap = 20.40000 at most 40.00000 ms");
    EXPECT_EQ(describe(j.measurements[2]), "z.mean = 9.81000 inside [9.70000, 9.90000] m/s²");
    EXPECT_TRUE(j.passed());
}

// The flags are positional. A false first flag gives NotRun and a true second one Interrupted; a
// false third or a true fourth gives Error. Otherwise the fifth decides between Pass and Fail, and
// the sixth turns that answer round. The last row shows that an Error is not turned round.
TEST(Outcomes, EachFactLeadsToItsOutcome) {
    struct Row {
        OutcomeFacts facts;
        Outcome outcome;
    } rows[] = {
        {{false, false, true, false, true, false}, Outcome::NotRun},
        {{true, true, true, false, true, false}, Outcome::Interrupted},
        {{true, false, false, false, false, false}, Outcome::Error},
        {{true, false, true, true, true, false}, Outcome::Error},
        {{true, false, true, false, true, false}, Outcome::Pass},
        {{true, false, true, false, false, false}, Outcome::Fail},
        {{true, false, true, false, false, true}, Outcome::Pass},
        {{true, false, true, false, true, true}, Outcome::Fail},
        {{true, false, false, false, false, true}, Outcome::Error},
    };
    for (const Row &row : rows) EXPECT_EQ(classify(row.facts), row.outcome) << outcome_text(row.outcome);
}

// Passed, failed, errors and not run are printed even at zero, while interrupted appears only when
// there is one. "item" and "error" take their plural from the count.
TEST(Outcomes, SummaryCountsEach) {
    EXPECT_EQ(summary_line({Outcome::Pass, Outcome::Pass, Outcome::Fail, Outcome::Error, Outcome::NotRun}),
              "5 items: 2 passed, 1 failed, 1 error, 1 not run");
    EXPECT_EQ(summary_line({Outcome::Pass, Outcome::Interrupted, Outcome::NotRun, Outcome::NotRun}),
              "4 items: 1 passed, 0 failed, 0 errors, 2 not run, 1 interrupted");
    EXPECT_EQ(summary_line({Outcome::Pass}), "1 item: 1 passed, 0 failed, 0 errors, 0 not run");
}

TEST(Outcomes, ColourOnlyOnATerminalWithoutNoColor) {
    EXPECT_TRUE(colour_wanted(true, nullptr));
    // An empty NO_COLOR counts as not set; a value such as "1" turns colour off.
    EXPECT_TRUE(colour_wanted(true, ""));
    EXPECT_FALSE(colour_wanted(true, "1"));
    EXPECT_FALSE(colour_wanted(false, nullptr));
    EXPECT_EQ(painted(Outcome::Fail, false), "FAIL");
    EXPECT_EQ(painted(Outcome::Pass, true), "\033[32mPASS\033[0m");
}

}  // namespace
}  // namespace kivhost
