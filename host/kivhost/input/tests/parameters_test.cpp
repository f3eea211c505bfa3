// Parameter keys and stream limits as the input room reads them: unknown keys named with the
// closest known one, values the module would misread, axis ranges.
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

#include "input/parameter_keys.h"
#include "judge/stream_judgement.h"

namespace kivhost {
namespace {

// Checks the functions that judge parameters and limits by calling them directly, with no plan
// file in between. KeyRow feeds a parameterized suite for unknown_parameter, and a second table
// runs through parameter_value_problem in one loop. The remaining tests cover the length of a
// message, parse_axis_range and check_stream_limits. Most expectations are whole messages, so a
// new wording, or a new key or sensor type in a printed list, means changing the rows too. The
// tests share no state and can run in any order.
struct KeyRow {
    const char *subcmd;
    std::vector<std::string> keys;
    std::optional<std::string> message;
};

// Needs no body: TestWithParam supplies GetParam(), and each row becomes a test of its own.
class UnknownParameter : public ::testing::TestWithParam<KeyRow> {};

// Both sides are optionals, so a row with nullopt fails as soon as some message comes back, and a
// row with a message fails when none does.
TEST_P(UnknownParameter, NamesTheKeyAndTheClosestKnownOne) {
    EXPECT_EQ(unknown_parameter(GetParam().subcmd, GetParam().keys), GetParam().message);
}

// The rows cover both endings of a message: z_min_limt is close enough to z_min_limit for a
// suggestion, while z_min_limit for kiv has no near key and gets the full list. In the first row
// the good key type draws no complaint. A wrong sub-command is reported in place of its keys, as
// with selftest and anything. A newline in a key must come out as \x0a.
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
    // Some rows mark a border. "5." counts as a decimal number, as its row complains only of ".".
    // A float ends near 3.4e38, so 1e39 is refused as beyond it although a double holds it; 1e400
    // is too large even for a double, which ends near 1.8e308, and gets another message.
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
        // Without a problem both comparisons fall back to the empty string, so accepted rows need
        // no branch of their own.
        EXPECT_EQ(problem ? problem->key : "", row.key) << row.message;
        EXPECT_EQ(problem ? problem->message : "", row.message);
    }
}

TEST(UnknownParameter, LongKeyIsCutInTheMessage) {
    // A key far longer than the bound: the 200 characters below apply to the whole message, its
    // fixed text included, so the key has to be shortened to fit.
    std::string key(100000, 'k');
    auto message = unknown_parameter("kiv", {key});
    ASSERT_TRUE(message);
    EXPECT_LT(message->size(), 200u);
}

TEST(StreamLimitsInput, AxisRangesAndNonsense) {
    std::string error;
    auto good = parse_axis_range("z=9.7,9.9", error);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->first, "z");
    EXPECT_EQ(good->second, Range(9.7, 9.9));
    // Each text breaks one rule: no high end, an axis that does not exist, a nan or infinite end,
    // an empty low end, letters after a number, no axis name.
    for (const char *bad : {"z=9.7", "q=1,2", "z=nan,1", "z=1,inf", "z=,1", "z=1,2x", "9.7,9.9"}) {
        EXPECT_FALSE(parse_axis_range(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    StreamLimits l;
    // Limits with nothing set are valid, so no message comes back.
    EXPECT_FALSE(check_stream_limits(l));
    l.min_rate_hz = 60;
    l.max_rate_hz = 50;
    EXPECT_EQ(check_stream_limits(l), "min_rate_hz is above max_rate_hz");
    // Starts afresh, as the rates of the case before are still in conflict and could be reported
    // in place of the gap.
    l = {};
    l.max_gap_ms = std::numeric_limits<double>::infinity();
    EXPECT_EQ(check_stream_limits(l), "max_gap_ms must be a finite number above 0");
    l = {};
    // The low end 1 is above the high end 0; the message has to name both the axis and the figure.
    l.sd["x"] = {1, 0};
    EXPECT_EQ(check_stream_limits(l), "x sd low limit is above its high limit");
}

}  // namespace
}  // namespace kivhost
