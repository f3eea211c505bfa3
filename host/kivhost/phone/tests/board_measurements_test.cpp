// Board-test measurements read from what the real module logs and reports: kiv_sensor.so is
// loaded with dlopen and runs "pcba" on the simulated device, and its lines are fed in.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <hardware/vorn_sensors.h>
#include <hw_stub.h>
#include <kiv_module.h>
#include <kiv_stub.h>
#include <sim_device.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "judge/measurements.h"
#include "judge/sensor_kinds.h"

namespace kivhost {
namespace {

// Loads the real module, runs its "pcba" test on a simulated phone holding one replaying sensor,
// and checks the measurements that BoardRecorder rebuilds from the printed lines. Every test goes
// through run_board_test, which sets up the simulated device, runs the module, then feeds the
// captured log lines and results to the recorder. The simulator and the stub's captured lines are
// shared by the whole process, so each run resets them first. Sensor type code and "type"
// parameter are passed separately and have to name the same kind of sensor.
sim::SimSensor replaying(int type, std::vector<std::array<float, 3>> samples) {
    sim::SimSensor sim_sensor;
    sim_sensor.name = "sensor under test";
    sim_sensor.vendor = "Vorn";
    sim_sensor.handle = 1;
    sim_sensor.type = type;
    sim_sensor.max_range = 2000.0f;
    sim_sensor.resolution = 0.01f;
    sim_sensor.signal.kind = sim::SignalKind::Replay;
    sim_sensor.signal.samples = std::move(samples);
    return sim_sensor;
}

// Runs one board test on a freshly loaded module and feeds its lines to a recorder.
struct BoardRun {
    // Stays 0 when the module cannot be loaded, so a status of 0 alone does not prove that the
    // test ran.
    int status = 0;
    BoardMeasurements measurements;
    std::vector<std::string> log;  // the module's log lines, "step: text"
};

// The same parameters go to the module and to the recorder, so that the recorder can take the
// limits from their text rather than from the rounded log.
BoardRun run_board_test(int type, std::vector<std::array<float, 3>> samples, const GivenParams &given) {
    hw_stub_reset();
    sim::configure({replaying(type, std::move(samples))});
    kiv_stub::clear();
    BoardRun run;
    void *handle = dlopen(KIV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // ADD_FAILURE instead of an ASSERT macro, because a fatal assertion returns without a
        // value and so does not compile in a function that returns one.
        ADD_FAILURE() << "dlopen " << KIV_MODULE_PATH << ": " << dlerror();
        return run;
    }
    auto *kiv = static_cast<kiv_module_t *>(dlsym(handle, "KIV"));
    // Has to be set before module_run: this callback is how the module's output reaches kiv_stub,
    // from where it is read back below.
    kiv->print_callback = kiv_stub_print_callback;
    kiv_params_t params(given.begin(), given.end());
    run.status = kiv->methods->module_run(kiv, "pcba", params);
    dlclose(handle);

    // Built only after the module is closed; from here on everything comes from what kiv_stub
    // captured.
    BoardRecorder recorder(given);
    for (const kiv_stub::LogLine &line : kiv_stub::log_lines()) {
        recorder.add_log(line.step, line.text);
        run.log.push_back(line.step + ": " + line.text);
    }
    for (const kiv_stub::Result &result : kiv_stub::results()) recorder.add_result(result.text);
    run.measurements = recorder.measurements();
    return run;
}

// Gives both the per-axis limits and the single-value ones, so one set serves either kind of
// sensor. The single value goes up to 2000 because the pressure row reads 1013.25, which a maximum
// of 1000 would fail.
GivenParams wide_limits(const std::string &type) {
    GivenParams p = {{"type", type}, {"module", "core"}, {"delay", "0"}};
    for (const char *axis : {"x", "y", "z"}) {
        p[std::string(axis) + "_min_limit"] = "-1000";
        p[std::string(axis) + "_max_limit"] = "1000";
    }
    p["min_limit"] = "-1000";
    p["max_limit"] = "2000";
    return p;
}

std::vector<std::string> described(const std::vector<Measurement> &ms) {
    std::vector<std::string> out;
    for (const Measurement &m : ms) out.push_back(describe(m));
    return out;
}

// Each kind of kivhost's table, asked of the module by its prefix, is one of the module's own:
// it enables the sensor of the kind's code under the kind's name and judges as many values as
// the table says.
TEST(SensorTable, EveryKindIsTheModulesOwn) {
    for (const SensorKind &kind : sensor_kinds()) {
        SCOPED_TRACE(kind.prefix);
        BoardRun run = run_board_test(kind.code, {{1, 0, 0}}, wide_limits(kind.prefix));
        auto logged = [&](const std::string &part) {
            // Matches a part of a line, since each stored line starts with its step and may go on
            // after the text looked for.
            for (const std::string &line : run.log)
                if (line.find(part) != std::string::npos) return true;
            return false;
        };
        std::string display = kind.display;
        EXPECT_TRUE(logged("sensor_enable: start sensor(" + display + ") enable"));
        EXPECT_TRUE(logged("sensor_enable: sensor(sensor under test) enable success"));
        std::string limitation = "limitation for sensor(" + display + "): ";
        switch (kind.judged) {
        case Judged::ThreeAxes: EXPECT_TRUE(logged(limitation + "x(min=")); break;
        case Judged::OneValue: EXPECT_TRUE(logged(limitation + "value(min=")); break;
        // Searches without the display name, so a limitation line under another name would fail
        // this too.
        case Judged::Not: EXPECT_FALSE(logged("limitation for sensor(")); break;
        }
        // A kind that is not judged ends in -1 although its sensor was enabled, which the two
        // checks above establish first.
        EXPECT_EQ(run.status, kind.judged == Judged::Not ? -1 : 0);
    }
}

// One row per sensor type: the prefix given to the module, the code given to the simulated sensor,
// and the describe() text expected for each judged value.
struct UnitRow {
    const char *type;
    int code;
    std::array<float, 3> reading;
    std::vector<std::string> reported;
};

class MeasurementPerSensorType : public ::testing::TestWithParam<UnitRow> {};

TEST_P(MeasurementPerSensorType, CarriesValueLimitsAndUnit) {
    const UnitRow &row = GetParam();
    BoardRun run = run_board_test(row.code, {row.reading}, wide_limits(row.type));
    EXPECT_EQ(run.status, 0);
    // One attempt, because the module stops at the first that passes; a failing reading gives
    // three, as the tests below show.
    ASSERT_EQ(run.measurements.attempts.size(), 1u);
    EXPECT_TRUE(run.measurements.attempts[0].passed);
    EXPECT_EQ(described(run.measurements.reported), row.reported);
}

// These two repeat the limits of wide_limits in describe()'s five decimals, so a change there has
// to be made here as well.
const char *const kThreeWide = " inside [-1000.00000, 1000.00000]";
const char *const kOneWide = " inside [-1000.00000, 2000.00000]";

std::vector<std::string> axes(const std::string &x, const std::string &y, const std::string &z,
                              const std::string &unit) {
    // The space belongs to the unit: a rotation vector has none, and its text ends at the bracket.
    std::string u = unit.empty() ? "" : " " + unit;
    return {"x = " + x + kThreeWide + u, "y = " + y + kThreeWide + u, "z = " + z + kThreeWide + u};
}

std::vector<std::string> value(const std::string &v, const std::string &unit) {
    return {"value = " + v + kOneWide + " " + unit};
}

// Rows judged on one value use only the first number of the reading. Expected texts are the
// readings to five decimals, so 9.81f becomes "9.81000".
INSTANTIATE_TEST_SUITE_P(
    EveryJudgedType, MeasurementPerSensorType,
    ::testing::Values(
        UnitRow{"acc", 1, {0.1f, -0.2f, 9.81f}, axes("0.10000", "-0.20000", "9.81000", "m/s²")},
        UnitRow{"mag", 2, {20, -5, -40}, axes("20.00000", "-5.00000", "-40.00000", "µT")},
        UnitRow{"ori", 3, {118, 0, 0}, axes("118.00000", "0.00000", "0.00000", "degrees")},
        UnitRow{"gyr", 4, {0.01f, 0, 0}, axes("0.01000", "0.00000", "0.00000", "rad/s")},
        UnitRow{"lig", 5, {320.5f, 0, 0}, value("320.50000", "lux")},
        UnitRow{"bar", 6, {1013.25f, 0, 0}, value("1013.25000", "hPa")},
        UnitRow{"tmp", 7, {31.5f, 0, 0}, value("31.50000", "°C")},
        UnitRow{"pro", 8, {5, 0, 0}, value("5.00000", "cm")},
        UnitRow{"grv", 9, {0, 0, 9.75f}, axes("0.00000", "0.00000", "9.75000", "m/s²")},
        UnitRow{"lac", 10, {0.5f, 0, 0}, axes("0.50000", "0.00000", "0.00000", "m/s²")},
        UnitRow{"rot", 11, {0, 0, 0.5f}, axes("0.00000", "0.00000", "0.50000", "")},
        UnitRow{"hum", 12, {45.25f, 0, 0}, value("45.25000", "%")},
        UnitRow{"tam", 13, {22.5f, 0, 0}, value("22.50000", "°C")}));

// Limits x and y to ±0.5 and leaves z to the caller, so a test can pick which axis fails by its
// reading alone.
GivenParams accel(const std::string &z_min, const std::string &z_max) {
    GivenParams p = {{"type", "acc"},          {"module", "core"},       {"delay", "0"},
                     {"x_min_limit", "-0.5"},  {"x_max_limit", "0.5"},   {"y_min_limit", "-0.5"},
                     {"y_max_limit", "0.5"},   {"z_min_limit", z_min},   {"z_max_limit", z_max}};
    return p;
}

// The single sample is replayed on all three attempts. Its x and y lie within ±0.5, while z at
// 11.78011 is above 10.3, so z alone is named each time.
TEST(BoardMeasurements, AxisOutsideOnEveryAttemptNamesTheAxis) {
    BoardRun run = run_board_test(1, {{-0.00419f, -0.01672f, 11.78011f}}, accel("9.3", "10.3"));
    EXPECT_EQ(run.status, -1);
    ASSERT_EQ(run.measurements.attempts.size(), 3u);
    for (const BoardAttempt &a : run.measurements.attempts) {
        EXPECT_FALSE(a.passed);
        auto out = outside(a.measurements);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->name, "z");
    }
    auto out = outside(run.measurements.reported);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(describe(*out[0]), "z = 11.78011 outside [9.30000, 10.30000] m/s²");
    // The limits are those the module read from the text, not the five decimals of its log.
    EXPECT_EQ(*out[0]->low, 9.3);
}

// Each attempt takes the next sample: 0.9 fails x, 0.7 fails y, and the third fits, so the run
// passes with status 0.
TEST(BoardMeasurements, EveryAttemptIsKeptAndTheReportedOneIsTheLast) {
    BoardRun run = run_board_test(1, {{0.9f, 0, 9.8f}, {0.1f, 0.7f, 9.8f}, {0.1f, 0.2f, 9.8f}},
                                  accel("9.3", "10.3"));
    EXPECT_EQ(run.status, 0);
    const auto &attempts = run.measurements.attempts;
    ASSERT_EQ(attempts.size(), 3u);
    std::vector<std::string> failing;
    for (const BoardAttempt &a : attempts)
        for (const Measurement *m : outside(a.measurements)) failing.push_back(std::to_string(a.number) + m->name);
    // Attempts are numbered from 1, so "2y" is the y axis of the second attempt.
    EXPECT_EQ(failing, (std::vector<std::string>{"1x", "2y"}));
    EXPECT_FALSE(attempts[0].passed);
    EXPECT_TRUE(attempts[2].passed);
    ASSERT_EQ(run.measurements.reported.size(), 3u);
    EXPECT_EQ(describe(run.measurements.reported[1]), "y = 0.20000 inside [-0.50000, 0.50000] m/s²");
}

// Covers both ways a limit can be missing: the key absent for the minimum, and an empty text for
// the maximum. Both read as 0, so 0.1 falls outside [0, 0] and the run fails.
TEST(BoardMeasurements, MissingLimitsReadAsZeroAndSaySo) {
    GivenParams p = accel("9.3", "10.3");
    p.erase("x_min_limit");
    p["x_max_limit"] = "";
    BoardRun run = run_board_test(1, {{0.1f, 0, 9.8f}}, p);
    EXPECT_EQ(run.status, -1);
    const Measurement &x = run.measurements.reported.at(0);
    EXPECT_TRUE(x.low_missing);
    EXPECT_TRUE(x.high_missing);
    EXPECT_EQ(describe(x),
              "x = 0.10000 outside [0.00000, 0.00000] m/s² (x_min_limit and x_max_limit not given, read as 0)");
    EXPECT_FALSE(run.measurements.reported.at(2).low_missing);
}

// Three samples for three attempts: NaN, then inf, then -inf, which is the one reported because it
// comes last.
TEST(BoardMeasurements, NonFiniteReadingsLieOutside) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    BoardRun run = run_board_test(5, {{nan, 0, 0}, {inf, 0, 0}, {-inf, 0, 0}},
                                  {{"type", "light"}, {"min_limit", "0"}, {"max_limit", "1e6"}});
    EXPECT_EQ(run.status, -1);
    ASSERT_EQ(run.measurements.attempts.size(), 3u);
    // NaN is unequal to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(*run.measurements.attempts[0].measurements[0].value));
    EXPECT_EQ(*run.measurements.attempts[1].measurements[0].value, inf);
    for (const BoardAttempt &a : run.measurements.attempts) EXPECT_FALSE(a.measurements[0].inside);
    EXPECT_EQ(describe(run.measurements.reported[0]), "value = -inf outside [0.00000, 1000000.00000] lux");
}

// The reading of 1 would fit the limits given, so the -1 comes from the kind of sensor and not
// from its value.
TEST(BoardMeasurements, HallSensorIsNotJudgedSoHasNoMeasurements) {
    BoardRun run = run_board_test(SENSOR_TYPE_HALL, {{1, 0, 0}}, wide_limits("hall"));
    EXPECT_EQ(run.status, -1);
    EXPECT_TRUE(run.measurements.attempts.empty());
    EXPECT_TRUE(run.measurements.reported.empty());
}

// 0.1f widened to double is about 0.1000000015, above the double 0.1, so a comparison in double
// precision would put this reading over its maximum. Both limits are inclusive.
TEST(BoardMeasurements, ValueOnALimitIsInsideAsTheHostJudgesIt) {
    // 0.1 as a limit is compared in single precision, as the module compares it.
    BoardRun run = run_board_test(6, {{0.1f, 0, 0}}, {{"type", "bar"}, {"min_limit", "0.1"}, {"max_limit", "0.1"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.measurements.reported.at(0).inside);
}

}  // namespace
}  // namespace kivhost
