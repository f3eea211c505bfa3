// kivhost's judgements and identity, tested as tables: the sensor table, parameter keys,
// stream verdicts, outcomes, SHA-256 and file facts.
#include <gtest/gtest.h>
#include <hardware/vorn_sensors.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "common/identity.h"
#include "judge/outcome.h"
#include "input/parameter_keys.h"
#include "judge/sensor_kinds.h"
#include "judge/stream_judgement.h"

namespace kivhost {
namespace {

// Recognised types match on their first three letters, case-sensitively: "acc_2" and
// "accelerometer" both give 1 through "acc", while "Acc" and the too-short "ac" give nothing.
// "pressure" is refused because its start is no known name, even though the table has other sensor
// types.
TEST(SensorTable, TypeParameterIsReadAsTheModuleReadsIt) {
    struct Row {
        const char *type;
        int code;  // 0: not recognised
    } rows[] = {{"acc", 1}, {"accelerometer", 1}, {"acc_2", 1}, {"light", 5}, {"proximity", 8},
                {"hall", SENSOR_TYPE_HALL}, {"Acc", 0}, {"ac", 0}, {"", 0}, {"lux", 0}, {"pressure", 0}};
    for (const Row &row : rows) {
        // A null result stands for an unrecognised type and is mapped to 0 below, which no
        // recognised row uses as its code.
        const SensorKind *kind = sensor_kind_by_type_param(row.type);
        EXPECT_EQ(kind ? kind->code : 0, row.code) << row.type;
    }
    // The display name is a separate key from the type parameter: "Prx" here finds the same code 8
    // that "proximity" finds above.
    EXPECT_EQ(sensor_kind_by_display("Prx")->code, 8);
    EXPECT_EQ(sensor_kind_by_code(SENSOR_TYPE_HALL)->judged, Judged::Not);
    // A code without an entry gives null, not a default kind, so callers have to check before they
    // dereference.
    EXPECT_EQ(sensor_kind_by_code(14), nullptr);
}

// Recomputes the expected judgement of each table entry from two bit masks indexed by sensor code,
// so a table edit that departs from the masks fails here.
TEST(SensorTable, JudgementFollowsTheModulesMasks) {
    for (const SensorKind &k : sensor_kinds()) {
        // Bit n of the mask speaks for code n; 0xe1e has bits 1 to 4 and 9 to 11 set. The bound of
        // 13 comes first because shifting an int by its width or more is undefined, and a code may
        // be large.
        bool three = k.code <= 13 && ((0xe1e >> k.code) & 1);
        // This mask has bits 5 to 8, 12 and 13 set and shares none with the other. Code 5, for
        // example: 0x31e0 >> 5 is 0x18f, which is odd, so one value is judged, while 0xe1e >> 5 is
        // 0x70, which is even.
        bool one = k.code <= 13 && ((0x31e0 >> k.code) & 1);
        Judged expected = three ? Judged::ThreeAxes : one ? Judged::OneValue : Judged::Not;
        EXPECT_EQ(k.judged, expected) << k.display;
    }
}

// One call to unknown_parameter and its result; an empty message means that every key is known to
// the sub-command.
struct KeyRow {
    const char *subcmd;
    std::vector<std::string> keys;
    std::optional<std::string> message;
};

class UnknownParameter : public ::testing::TestWithParam<KeyRow> {};

// The whole text is compared, so a change of wording, or of the order in which the known keys are
// listed, has to be made in the rows too.
TEST_P(UnknownParameter, NamesTheKeyAndTheClosestKnownOne) {
    EXPECT_EQ(unknown_parameter(GetParam().subcmd, GetParam().keys), GetParam().message);
}

// Near misses cover a dropped letter, an extra one, two swapped and a wrong case. When nothing is
// close, the message lists what the sub-command reads. Keys are judged per sub-command:
// z_min_limit is fine for pcba but unknown to kiv. A wrong sub-command is reported ahead of its
// keys, and a control character in a key is escaped, so the message stays on one line.
INSTANTIATE_TEST_SUITE_P(
    MisspeltKeys, UnknownParameter,
    ::testing::Values(
        KeyRow{"pcba", {"type", "z_min_limt"}, "unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)"},
        KeyRow{"pcba", {"x_max_limti"}, "unknown parameter 'x_max_limti' for pcba (did you mean 'x_max_limit'?)"},
        KeyRow{"pcba", {"min_limits"}, "unknown parameter 'min_limits' for pcba (did you mean 'min_limit'?)"},
        KeyRow{"pcba", {"Type"}, "unknown parameter 'Type' for pcba (did you mean 'type'?)"},
        KeyRow{"kiv", {"dealy"}, "unknown parameter 'dealy' for kiv (did you mean 'delay'?)"},
        KeyRow{"kiv", {"z_min_limit"},
               "unknown parameter 'z_min_limit' for kiv (it reads type, module, delay, data_type, test_type)"},
        KeyRow{"calibration", {"module"},
               "unknown parameter 'module' for calibration (it reads type, delay, data_type, test_type)"},
        KeyRow{"calibration", {"data_typ"}, "unknown parameter 'data_typ' for calibration (did you mean 'data_type'?)"},
        KeyRow{"pcba", {"a\nb"}, "unknown parameter 'a\\x0ab' for pcba (it reads type, module, delay, x_min_limit, "
                                 "x_max_limit, y_min_limit, y_max_limit, z_min_limit, z_max_limit, min_limit, max_limit)"},
        KeyRow{"pcba", {"type", "module", "delay", "min_limit", "max_limit"}, std::nullopt},
        KeyRow{"selftest", {"anything"}, "unknown sub-command 'selftest' (the module has pcba, kiv, calibration)"},
        KeyRow{"pcab", {}, "unknown sub-command 'pcab' (did you mean 'pcba'?)"},
        KeyRow{"Kiv", {}, "unknown sub-command 'Kiv' (did you mean 'kiv'?)"},
        KeyRow{"calibraton", {"type"}, "unknown sub-command 'calibraton' (did you mean 'calibration'?)"}));

// A line engineer's typos in the values the module reads: each is refused at its key, for the
// module would read it as 0, as a part of it, or fail every phone.
TEST(ParameterValues, TyposTheModuleWouldMisreadAreRefused) {
    // Numbers may have a sign, an exponent or a bare point on one side ("+.5", "5."), but need a
    // digit, so "." is refused. 1e39 fits a double but exceeds the largest float, about 3.4e38;
    // 1e400 overflows the double as well, hence its different message. A low limit above its high
    // one is reported at the low key, and equal limits pass.
    struct Row {
        ParamList params;
        std::string key, message;  // key "": accepted
    } rows[] = {
        {{{"type", "acc"}, {"z_min_limit", "9.3"}, {"z_max_limit", "10.3"}}, "", ""},
        {{{"type", "accelerometer"}, {"x_min_limit", "-0.5"}, {"x_max_limit", "+.5"}}, "", ""},
        {{{"min_limit", "1e-3"}, {"max_limit", "2E3"}, {"type", "lig"}}, "", ""},
        {{{"min_limit", "5"}, {"max_limit", "5"}}, "", ""},  // a window of one value is the plan's choice
        {{{"type", "acx"}}, "type", "unknown sensor type 'acx' (did you mean 'acc'?)"},
        {{{"type", "Acc"}}, "type", "unknown sensor type 'Acc' (did you mean 'acc'?)"},
        {{{"type", "lgiht"}}, "type", "unknown sensor type 'lgiht' (did you mean 'lig'?)"},
        {{{"type", "xyz"}}, "type",
         "unknown sensor type 'xyz' (the module has acc, mag, ori, gyr, lig, bar, tmp, pro, grv, lac, rot, hum, tam, hal)"},
        {{{"type", ""}}, "type", "unknown sensor type '' (the module has acc, mag, ori, gyr, lig, bar, tmp, pro, grv, "
                                 "lac, rot, hum, tam, hal)"},
        {{{"z_min_limit", "abc"}}, "z_min_limit", "z_min_limit 'abc' is not a decimal number"},
        {{{"z_max_limit", "9,3"}}, "z_max_limit", "z_max_limit '9,3' is not a decimal number"},
        {{{"min_limit", "0x10"}}, "min_limit", "min_limit '0x10' is not a decimal number"},
        {{{"max_limit", ""}}, "max_limit", "max_limit '' is empty, not a decimal number"},
        {{{"max_limit", "inf"}}, "max_limit", "max_limit 'inf' is not a decimal number"},
        {{{"max_limit", "nan"}}, "max_limit", "max_limit 'nan' is not a decimal number"},
        {{{"max_limit", " 5"}}, "max_limit", "max_limit ' 5' is not a decimal number"},
        {{{"max_limit", "5."}, {"min_limit", "."}}, "min_limit", "min_limit '.' is not a decimal number"},
        {{{"x_max_limit", "1e39"}}, "x_max_limit", "x_max_limit '1e39' is beyond the range of a float"},
        {{{"x_max_limit", "1e400"}}, "x_max_limit", "x_max_limit '1e400' must be a finite number"},
        {{{"z_min_limit", "10.3"}, {"z_max_limit", "9.3"}}, "z_min_limit", "z_min_limit 10.3 is above z_max_limit 9.3"},
        {{{"min_limit", "-1"}, {"max_limit", "-2"}}, "min_limit", "min_limit -1 is above max_limit -2"},
    };
    for (const Row &row : rows) {
        auto problem = parameter_value_problem(row.params);
        // An accepted row has no problem object, so both key and message fall back to the empty
        // string that such rows expect.
        EXPECT_EQ(problem ? problem->key : "", row.key) << row.message;
        EXPECT_EQ(problem ? problem->message : "", row.message);
    }
}

// A key of 100000 characters must not be echoed whole; the bound of 200 covers the key and the
// text around it.
TEST(UnknownParameter, LongKeyIsCutInTheMessage) {
    std::string key(100000, 'k');
    auto message = unknown_parameter("kiv", {key});
    ASSERT_TRUE(message);
    EXPECT_LT(message->size(), 200u);
}

// The baseline that the stream tests modify; it passes unchanged. A delay of 20 ms means a nominal
// 50 Hz, for which the default band is 45 to 110 Hz, so 50.0 lies inside. In each axis the name is
// followed by the mean and the standard deviation.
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

// A row edits the steady stream and the empty limits in place, and lists the failures that must
// result, in order. The name becomes part of the test's name, so it must be unique and purely
// alphanumeric.
struct StreamRow {
    const char *name;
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
    // Vector equality checks the count, order, rule and text together, so an additional failure is
    // caught as well as a lost one.
    EXPECT_EQ(failures, GetParam().failures);
    // A report of format 1 kept the texts only: each names its rule again.
    for (const StreamFailure &failure : failures) EXPECT_EQ(stream_rule_of_text(failure.text), failure.rule) << failure.text;
}

// The default rate band needs a delay and gives way entirely once either rate limit is set: with
// only a maximum of 60, a rate of 10 Hz passes. A stream without readings fails for that alone,
// not also for its missing rate. A single reading is never called stuck. NaN counts as outside.
// Figures are compared before rounding: 9.81 fails a low limit of 9.8100001, though both print as
// 9.81000.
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
                      // The z mean of 9.81 is inside this range and adds no failure. The x mean
                      // and z deviation do fail, and x is reported first although z is set first.
                      l.mean["z"] = {9.7, 9.9};
                      l.mean["x"] = {0.1, 0.2};
                      l.sd["z"] = {0, 0.01};
                  },
                  {{R::OutsideLimits, "x.mean = 0.00000 outside [0.10000, 0.20000] m/s²"},
                   {R::OutsideLimits, "z.sd = 0.02000 outside [0.00000, 0.01000] m/s²"}}},
        // Figures exactly on a limit are inside it, on either side.
        StreamRow{"OnEveryLimit",
                  [](StreamSummary &, StreamLimits &l) {
                      // Both sides use the same literals as steady_stream, so the doubles are
                      // exactly equal and a strict comparison in place of an inclusive one would
                      // fail here.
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

// Passing figures are recorded as well as failing ones, in the order rate, gap, axes. The rate
// appears without a limit of its own, because setting a gap or axis limit leaves the default band
// in force.
TEST(StreamVerdict, EveryLimitIsAMeasurement) {
    StreamLimits l;
    l.max_gap_ms = 40;
    l.mean["z"] = {9.7, 9.9};
    StreamJudgement j = judge_stream(steady_stream(), l);
    // An assertion rather than an expectation, since the lines below index three elements.
    ASSERT_EQ(j.measurements.size(), 3u);
    EXPECT_EQ(describe(j.measurements[0]), "rate = 50.00000 inside [45.00000, 110.00000] Hz");
    EXPECT_EQ(describe(j.measurements[1]), "largest_gap = 20.40000 at most 40.00000 ms");
    EXPECT_EQ(describe(j.measurements[2]), "z.mean = 9.81000 inside [9.70000, 9.90000] m/s²");
    EXPECT_TRUE(j.passed());
}

TEST(StreamLimitsInput, AxisRangesAndNonsense) {
    std::string error;
    auto good = parse_axis_range("z=9.7,9.9", error);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->first, "z");
    EXPECT_EQ(good->second, Range(9.7, 9.9));
    // In turn: no high limit, an unknown axis, a NaN, an infinity, an empty low limit, trailing
    // text after the number, and no axis name.
    for (const char *bad : {"z=9.7", "q=1,2", "z=nan,1", "z=1,inf", "z=,1", "z=1,2x", "9.7,9.9"}) {
        EXPECT_FALSE(parse_axis_range(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    StreamLimits l;
    // Limits left unset are valid; an empty result means there is no complaint.
    EXPECT_FALSE(check_stream_limits(l));
    l.min_rate_hz = 60;
    l.max_rate_hz = 50;
    EXPECT_EQ(check_stream_limits(l), "min_rate_hz is above max_rate_hz");
    // Reset between cases, so that the earlier contradiction cannot be the one reported.
    l = {};
    l.max_gap_ms = std::numeric_limits<double>::infinity();
    EXPECT_EQ(check_stream_limits(l), "max_gap_ms must be a finite number above 0");
    l = {};
    // A range is written low, then high, so this one is reversed.
    l.sd["x"] = {1, 0};
    EXPECT_EQ(check_stream_limits(l), "x sd low limit is above its high limit");
}

// The rows fix the precedence. A false first fact gives NotRun, then a true second gives
// Interrupted, then a false third or a true fourth gives Error. Only after these does the fifth
// choose between Pass and Fail, and a true sixth swaps the two. The last row shows that the swap
// does not turn an Error into a Pass.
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

// The first four counts are printed even at zero, while interrupted appears only when there is
// one. "item" and "error" take their plural by count: "1 error" but "0 errors".
TEST(Outcomes, SummaryCountsEach) {
    EXPECT_EQ(summary_line({Outcome::Pass, Outcome::Pass, Outcome::Fail, Outcome::Error, Outcome::NotRun}),
              "5 items: 2 passed, 1 failed, 1 error, 1 not run");
    EXPECT_EQ(summary_line({Outcome::Pass, Outcome::Interrupted, Outcome::NotRun, Outcome::NotRun}),
              "4 items: 1 passed, 0 failed, 0 errors, 2 not run, 1 interrupted");
    EXPECT_EQ(summary_line({Outcome::Pass}), "1 item: 1 passed, 0 failed, 0 errors, 0 not run");
}

// The second argument is the NO_COLOR value, null when unset. An empty value counts as unset, and
// any output that is not a terminal stays plain.
TEST(Outcomes, ColourOnlyOnATerminalWithoutNoColor) {
    EXPECT_TRUE(colour_wanted(true, nullptr));
    EXPECT_TRUE(colour_wanted(true, ""));
    EXPECT_FALSE(colour_wanted(true, "1"));
    EXPECT_FALSE(colour_wanted(false, nullptr));
    EXPECT_EQ(painted(Outcome::Fail, false), "FAIL");
    // Code 32 turns the text green and the closing 0 resets it, so the colour does not run on into
    // later output.
    EXPECT_EQ(painted(Outcome::Pass, true), "\033[32mPASS\033[0m");
}

// The lengths exercise the padding: nothing at all, a short block, 56 bytes, where the length
// field no longer fits and spills into a second block, and a million bytes, which is exactly 15625
// blocks of 64.
TEST(Identity, Sha256KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Fed in odd pieces across block edges, the digest is the same.
    Sha256 pieces;
    std::string text(1000, 'q');
    // Seven does not divide 64, so pieces straddle blocks: nine make 63 bytes, and the tenth gives
    // one byte to the first block and six to the next. The minimum caps the last piece, as 142
    // pieces cover 994 bytes and leave 6.
    for (size_t at = 0; at < text.size(); at += 7) pieces.update(text.data() + at, std::min<size_t>(7, text.size() - at));
    EXPECT_EQ(pieces.hex(), sha256_hex(text));
}

TEST(Identity, FileFactsOfRegularFilesOnly) {
    std::string dir = ::testing::TempDir();
    std::string path = dir + "/facts.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before file_facts reads it.
    std::ofstream(path, std::ios::binary) << "abc";
    std::string error;
    auto facts = file_facts(path, error);
    ASSERT_TRUE(facts) << error;
    EXPECT_EQ(facts->size, 3u);
    EXPECT_EQ(facts->sha256, sha256_hex("abc"));

    // A pipe left by a run that stopped early would make mkfifo fail because the name exists, so
    // it is removed first.
    std::string fifo = dir + "/facts.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The kind of file has to be settled before any reading: opening a pipe for reading normally
    // blocks until a writer comes, and /dev/zero never ends.
    for (const std::string &bad : {fifo, std::string("/dev/zero"), dir}) {
        // Cleared so that a message from the previous path cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(file_facts(bad, error)) << bad;
        EXPECT_EQ(error, "not a regular file") << bad;
    }
    // A missing path gives the system's own error text, distinct from the refusal of an existing
    // path of the wrong kind.
    EXPECT_FALSE(file_facts(dir + "/no such file", error));
    EXPECT_EQ(error, "No such file or directory");
    ::unlink(fifo.c_str());
    ::unlink(path.c_str());
}

// A fixed instant is used, so the result depends on neither the clock nor the local time zone. The
// two formats differ only in the trailing Z, which the JUnit form leaves out.
TEST(Identity, TimesAreUtcIso8601) {
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1798084327));
    EXPECT_EQ(utc_iso8601(at), "2026-12-24T03:52:07Z");
    EXPECT_EQ(junit_timestamp(at), "2026-12-24T03:52:07");
    // The host name and the version vary with machine and build, so they are only required not to
    // be empty.
    EXPECT_FALSE(host_name().empty());
    EXPECT_NE(std::string(kivhost_version()), "");
}

}  // namespace
}  // namespace kivhost
