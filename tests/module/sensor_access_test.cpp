// Sensor access through the host's boundary: the type names, the type sets, switching one
// sensor, and waiting for its events.
#include <errno.h>

#include <cstring>

#include <hardware/vorn_sensors.h>

#include "harness.h"

using kivtest::dump_log;
using kivtest::has_line;
using kivtest::log;
using kivtest::log_of;
using kivtest::ModuleTest;
using kivtest::sensor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Checks how the module finds, switches, judges and reads a single sensor. Each test runs a
// subcommand with a "type" parameter and then compares the log lines of the functions involved,
// the results handed to the host or the calls the simulated device recorded. The table-driven
// tests use a device with a sensor of each type, whose names and readings show which entry was
// picked; the others use the fixture's phone or install a device of their own before the run.
constexpr int HALL = SENSOR_TYPE_HALL;

// A device with one sensor of every known type, named after its code.
std::vector<sim::SimSensor> every_type() {
    // Handles run from 101 to 113 and the hall sensor has 200, so no two entries share one. The
    // readings 1.5, 2.5 and 3.5 differ, so a report with swapped axes would be noticed.
    std::vector<sim::SimSensor> sensors;
    for (int code = 1; code <= 13; code++) {
        sensors.push_back(sensor("type-" + std::to_string(code), 100 + code, code, 1.5f, 2.5f, 3.5f));
    }
    sensors.push_back(sensor("type-hall", 200, HALL, 1.5f));
    return sensors;
}

struct NameCase {
    const char *name;
    const char *display;  // as the switch-on line shows it
    const char *entry;    // the device entry that gets switched, "" for none
};

class TypeNameTest : public ModuleTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(TypeNameTest, TypeTextPicksTheSensorByItsFirstThreeLetters) {
    const NameCase &c = GetParam();
    device(every_type());
    module->run("pcba", {{"type", c.name}});
    // The start line is logged before the device is searched, so unknown names have it too. On an
    // empty log at() throws, which fails the test.
    EXPECT_EQ(log_of("sensor_enable").at(0), std::string("start sensor(") + c.display + ") enable");
    if (c.entry[0] != '\0') {
        EXPECT_TRUE(has_line(std::string("L3 sensor_enable: sensor(") + c.entry + ") enable success\n"))
            << dump_log();
        EXPECT_TRUE(log_of("get_sensor_type").empty());
    } else {
        EXPECT_THAT(log_of("get_sensor_type"), ElementsAre(std::string("invalid device name: ") + c.name));
        // An unknown text becomes type 0, which is refused without a search for an entry.
        EXPECT_TRUE(has_line("L5 sensor_enable: Empty sensor list or invalid sensor type: 0"));
        EXPECT_TRUE(has_line("L5 module_run_pcba: VORN SENSOR: sensor(ukn) enable fail"));
    }
}

// The match is case-sensitive and on three letters: accel and acc_2 both count as acc, while Acc
// matches nothing. Several rejected words differ within those letters: temperature starts with tem
// and not tmp, pressure with pre and not pro, gravity with gra and not grv. No name generator is
// passed, so gtest numbers the cases.
INSTANTIATE_TEST_SUITE_P(
    Names, TypeNameTest,
    ::testing::Values(NameCase{"acc", "Acc", "type-1"}, NameCase{"accel", "Acc", "type-1"},
                      NameCase{"accelerometer", "Acc", "type-1"}, NameCase{"acc_2", "Acc", "type-1"},
                      NameCase{"magnetic", "Mag", "type-2"}, NameCase{"orientation", "Ori", "type-3"},
                      NameCase{"gyroscope", "Gyr", "type-4"}, NameCase{"light", "Lux", "type-5"},
                      NameCase{"barometer", "Bar", "type-6"}, NameCase{"tmp", "Tmp", "type-7"},
                      NameCase{"proximity", "Prx", "type-8"}, NameCase{"grv", "Grv", "type-9"},
                      NameCase{"lacc", "Lac", "type-10"}, NameCase{"rotation", "Rot", "type-11"},
                      NameCase{"humidity", "Hum", "type-12"}, NameCase{"tamb", "Tam", "type-13"},
                      NameCase{"hall", "Hal", "type-hall"},
                      // display names, other spellings, short and empty texts
                      NameCase{"Acc", "ukn", ""}, NameCase{"Lux", "ukn", ""}, NameCase{"Prx", "ukn", ""},
                      NameCase{"lux", "ukn", ""}, NameCase{"pressure", "ukn", ""},
                      NameCase{"temperature", "ukn", ""}, NameCase{"gravity", "ukn", ""},
                      NameCase{"linear", "ukn", ""}, NameCase{"ac", "ukn", ""}, NameCase{"", "ukn", ""}));

// How each type is judged by the board test and written in its report.
struct TypeSetCase {
    int code;
    const char *name;    // "type" parameter
    const char *judged;  // "axes", "value" or "none"
    const char *report;  // the result text
};

class TypeSetTest : public ModuleTest, public ::testing::WithParamInterface<TypeSetCase> {};

// The limits admit every reading of the device, so the outcome depends on how the type is judged
// and not on the value. The hall sensor therefore gets -1 although its 1.5 lies between -1000 and
// 1000.
TEST_P(TypeSetTest, BoardTestJudgesAndReportsByType) {
    const TypeSetCase &c = GetParam();
    device(every_type());
    // Wide limits: every judged reading passes on the first attempt.
    kiv_params_t params = {{"type", c.name}, {"min_limit", "-1000"}, {"max_limit", "1000"}};
    for (const char *axis : {"x", "y", "z"}) {
        params[std::string(axis) + "_min_limit"] = "-1000";
        params[std::string(axis) + "_max_limit"] = "1000";
    }
    int status = module->run_with("pcba", params);
    // A judged reading leaves two lines from test_event, so a size of 2 below means that the first
    // attempt passed.
    auto judging = log_of("test_event");
    std::string judged = c.judged;
    if (judged == "axes") {
        EXPECT_EQ(status, 0);
        ASSERT_EQ(judging.size(), 2u) << dump_log();
        EXPECT_THAT(judging[0], HasSubstr("x(min=-1000.00000,max=1000.00000)"));
    } else if (judged == "value") {
        EXPECT_EQ(status, 0);
        ASSERT_EQ(judging.size(), 2u) << dump_log();
        EXPECT_THAT(judging[0], HasSubstr("value(min=-1000.00000,max=1000.00000)"));
    } else {
        // The board test makes three attempts, and each ends in the same message because a type
        // without a rule cannot pass.
        EXPECT_EQ(status, -1);
        std::string unknown = "VORN SENSOR: received unknown sensor type: " + std::to_string(c.code);
        EXPECT_THAT(judging, ElementsAre(unknown, unknown, unknown));
    }
    auto results = kivtest::results();
    // One report is made whether the sensor passed or not, and failed attempts add none.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].text, c.report);
    // The length leaves out the terminating null: "Bar\nvalue = 1.50000\n" counts 20.
    EXPECT_EQ(results[0].length, static_cast<int>(strlen(c.report)));
    EXPECT_EQ(results[0].subcmd, "pcba");
}

// The calibration line belongs to types 1, 4, 5 and 8, and reads failed here, where no calibration
// subcommand was run. The gyroscope has this line although it cannot be calibrated, so the types
// that show the line and the types that can be calibrated are two different sets. Single-value
// types report the first reading only.
INSTANTIATE_TEST_SUITE_P(
    Types, TypeSetTest,
    ::testing::Values(
        TypeSetCase{1, "acc", "axes",
                    "Acc\nx = 1.50000\ny = 2.50000\nz = 3.50000\ncalibration result = failed \n"},
        TypeSetCase{2, "mag", "axes", "Mag\nx = 1.50000\ny = 2.50000\nz = 3.50000\n"},
        TypeSetCase{3, "ori", "axes", "Ori\nx = 1.50000\ny = 2.50000\nz = 3.50000\n"},
        TypeSetCase{4, "gyr", "axes",
                    "Gyr\nx = 1.50000\ny = 2.50000\nz = 3.50000\ncalibration result = failed \n"},
        TypeSetCase{5, "lig", "value", "Lux\nvalue = 1.50000\ncalibration result = failed \n"},
        TypeSetCase{6, "bar", "value", "Bar\nvalue = 1.50000\n"},
        TypeSetCase{7, "tmp", "value", "Tmp\nvalue = 1.50000\n"},
        TypeSetCase{8, "pro", "value", "Prx\nvalue = 1.50000\ncalibration result = failed \n"},
        TypeSetCase{9, "grv", "axes", "Grv\nx = 1.50000\ny = 2.50000\nz = 3.50000\n"},
        TypeSetCase{10, "lac", "axes", "Lac\nx = 1.50000\ny = 2.50000\nz = 3.50000\n"},
        TypeSetCase{11, "rot", "axes", "Rot\nx = 1.50000\ny = 2.50000\nz = 3.50000\n"},
        TypeSetCase{12, "hum", "value", "Hum\nvalue = 1.50000\n"},
        TypeSetCase{13, "tam", "value", "Tam\nvalue = 1.50000\n"},
        TypeSetCase{HALL, "hal", "none", "Hal\nvalue = 1.50000\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct CapableCase {
    const char *name;
    const char *display;
    bool capable;
};

class CalibrationCapableTest : public ModuleTest, public ::testing::WithParamInterface<CapableCase> {};

TEST_P(CalibrationCapableTest, OnlyAccelerometerLightAndProximityAreCalibrated) {
    if (kivtest::calibration_variant() != "good") GTEST_SKIP();
    const CapableCase &c = GetParam();
    device(every_type());
    int status = module->run("calibration", {{"type", c.name}});
    std::string display = c.display;
    if (c.capable) {
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(has_line("L3 do_calibration: sensor(" + display + ") calibrate success")) << dump_log();
    } else {
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(has_line("L3 do_calibration: sensor(" + display + ") no support calibrate")) << dump_log();
        // The refusal comes before the library is called.
        EXPECT_EQ(kivtest::calib_call_count(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, CalibrationCapableTest,
                         ::testing::Values(CapableCase{"acc", "Acc", true}, CapableCase{"lig", "Lux", true},
                                           CapableCase{"pro", "Prx", true}, CapableCase{"gyr", "Gyr", false},
                                           CapableCase{"mag", "Mag", false}, CapableCase{"hal", "Hal", false}),
                         [](const auto &info) { return std::string(info.param.name); });

class SwitchingTest : public ModuleTest {};

// hum is a valid type name, so unlike an unknown text it is resolved to a type, and only the
// search of the device's list fails.
TEST_F(SwitchingTest, SensorMissingFromTheDeviceIsNotFound) {
    EXPECT_EQ(module->run("pcba", {{"type", "hum"}}), -1);
    EXPECT_THAT(log_of("sensor_enable"), ElementsAre("start sensor(Hum) enable",
                                                     "sensor(Hum) no find in the sensor list\n"));
}

TEST_F(SwitchingTest, PeriodReachesTheDeviceAsSixtyFourBitNanoseconds) {
    // The board test switches on with "delay" ms and off with no setDelay call.
    module->run("pcba", {{"type", "acc"}, {"delay", "200"}, {"x_max_limit", "1"}, {"y_min_limit", "-1"},
                         {"z_max_limit", "10"}});
    auto delays = sim::set_delay_calls();
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0].handle, 1);
    EXPECT_EQ(delays[0].period_ns, 200000000);
    // Initialisation goes through all sensors before the board test starts, so only the last two
    // calls are taken as the test's own.
    auto calls = sim::activate_calls();
    // Protects the index size() - 2, which would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].enabled, 1);
    EXPECT_EQ(calls.back().enabled, 0);
    EXPECT_THAT(log_of("sensor_enable"),
                ElementsAre("start sensor(Acc) enable", "sensor(BMI160 Accelerometer) enable success\n",
                            "start sensor(Acc) disable", "sensor(BMI160 Accelerometer) disable success\n"));
}

TEST_F(SwitchingTest, FiveSecondPeriodIsPassedUnchanged) {
    if (kivtest::calibration_variant() != "good") GTEST_SKIP();
    // "calibration" leaves the sensor on at the "delay" period without waiting for a reading.
    module->run("calibration", {{"type", "gyr"}, {"delay", "5000"}});
    auto delays = sim::set_delay_calls();
    ASSERT_EQ(delays.size(), 1u);
    // 5,000,000,000 needs more than 32 bits; cut to 32 it would arrive as 705,032,704.
    EXPECT_EQ(delays[0].period_ns, 5000LL * 1000000LL);
    EXPECT_TRUE(sim::is_enabled(2));
}

TEST_F(SwitchingTest, OnlyTheFirstEntryOfATypeIsUsed) {
    device({sensor("first accel", 11, 1, 0, 0, 0), sensor("second accel", 12, 1, 0, 0, 0)});
    module->run("pcba", {{"type", "acc"}});
    // Only switch-on calls are held to handle 11; switching the second sensor off is allowed.
    for (const auto &call : sim::activate_calls()) {
        if (call.enabled) {
            EXPECT_EQ(call.handle, 11);
        }
    }
    EXPECT_TRUE(has_line("L3 sensor_enable: sensor(first accel) enable success\n"));
}

TEST_F(SwitchingTest, RefusedSwitchOnPassesTheDeviceCodeBack) {
    sim::Faults faults;
    faults.activate_fail_handle = 1;
    faults.activate_errno = ENODEV;
    device(kivtest::small_phone(), faults);
    // ENODEV is 19 on Linux, and the stream returns the device's negative code unchanged.
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}}), -19);
    EXPECT_TRUE(has_line("L5 sensor_enable: sensor(BMI160 Accelerometer) enable failed, error=No such device\n"))
        << dump_log();
    EXPECT_TRUE(has_line("L5 module_run_kiv: VORN SENSOR: sensor(Acc) enable fail"));
    EXPECT_TRUE(log_of("run_test").empty());
}

TEST_F(SwitchingTest, FailingSetDelayIsIgnored) {
    sim::Faults faults;
    faults.set_delay_error = -EINVAL;
    device(kivtest::small_phone(), faults);
    // The pressure of 101.5 lies within 100 to 102, so the run passes as if the period had been
    // accepted, and the log below shows no trace of the error.
    EXPECT_EQ(module->run("pcba", {{"type", "bar"}, {"min_limit", "100"}, {"max_limit", "102"}}), 0);
    EXPECT_THAT(log_of("sensor_enable"),
                ElementsAre("start sensor(Bar) enable", "sensor(BMP280 Pressure) enable success\n",
                            "start sensor(Bar) disable", "sensor(BMP280 Pressure) disable success\n"));
}

class EventTest : public ModuleTest {};

TEST_F(EventTest, EventsOfOtherTypesAreDropped) {
    // After every accelerometer event the device slips in a magnetometer event.
    sim::Faults faults;
    faults.foreign_type = 2;
    faults.foreign_every = 1;
    // The first reading fails on x, 5 against a maximum of 1, and the second passes with 0.5. This
    // forces a second wait, with the magnetometer event in between.
    device({kivtest::replaying("accel", 1, 1, {{5, 0, 9.5f}, {0.5f, 0.5f, 9.5f}})}, faults);
    EXPECT_EQ(module->run("pcba", {{"type", "acc"}, {"x_max_limit", "1"}, {"y_max_limit", "1"},
                                   {"z_max_limit", "10"}}), 0);
    EXPECT_EQ(log_of("test_event").size(), 4u) << dump_log();  // two readings judged, both Acc
    // Reading, magnetometer event, reading: the run ends before the event that would follow the
    // second reading.
    EXPECT_EQ(sim::counters().events, 3u);
    auto results = kivtest::results();
    ASSERT_EQ(results.size(), 1u);
    // Sixteen characters reach to the end of the x line. The 0.5 shows that the report holds the
    // reading that passed, not the rejected one.
    EXPECT_EQ(results[0].text.substr(0, 16), "Acc\nx = 0.50000\n");
}

TEST_F(EventTest, EmptyPollsAndErrorsAreRiddenOutSilently) {
    for (int result : {0, -EIO}) {
        sim::Faults faults;
        faults.poll_fail_times = 5;
        faults.poll_fail_result = result;
        device(kivtest::small_phone(), faults);
        kiv_stub::clear();
        EXPECT_EQ(module->run("pcba", {{"type", "bar"}, {"min_limit", "100"}, {"max_limit", "102"}}), 0);
        auto lines = log();
        auto enabled = std::find(lines.begin(), lines.end(),
                                 "L3 sensor_enable: sensor(BMP280 Pressure) enable success\n");
        ASSERT_NE(enabled, lines.end()) << dump_log();
        // The judging line directly follows the enable line, which proves that the failed polls
        // logged nothing.
        EXPECT_EQ(*(enabled + 1),
                  "L3 test_event: limitation for sensor(Bar): value(min=100.00000,max=102.00000), data(value=101.50000)");
        // Five polls without events and at least one that delivered the reading.
        EXPECT_GE(sim::counters().poll_calls, 6u);
        // Ends this round's session before the next round installs another device.
        module->deinit();
    }
}

}  // namespace
