// The module on the poll device an Android 8 phone's HAL opens (version 1.x): periods through
// batch where setDelay is null, a null activate or poll as a failed call, and streams that carry
// meta-data, additional-info frames and another sensor's events between the readings.
#include <errno.h>

#include <chrono>
#include <thread>

#include <hardware/sensors.h>
#include <hardware/vorn_sensors.h>

#include "harness.h"

using kivtest::accel_limits;
using kivtest::dump_log;
using kivtest::eventually;
using kivtest::has_line;
using kivtest::log;
using kivtest::log_of;
using kivtest::ModuleTest;
using kivtest::sensor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Runs the module on simulated HAL devices that differ in version and in the entries they have,
// and checks both ends: the calls the device recorded, and the log and results the host received.
// The device is installed first, by the test or its fixture; then a subcommand is run and the
// records are read. Streams report from a worker thread, so tests that compare stream texts wait
// for a number of results and stop the stream first.
constexpr int HALL = SENSOR_TYPE_HALL;
// Nanoseconds in a millisecond. The 64-bit type matters for 5000 * MS, which is 5,000,000,000 and
// does not fit in 32 bits.
constexpr int64_t MS = 1000000;

size_t result_count() { return kiv_stub::counters().results; }

sim::Hal device_hal(sim::HalVersion version, bool set_delay) {
    sim::Hal hal;
    hal.version = version;
    hal.set_delay = set_delay;
    return hal;
}

// One device to run the period tests on. The name becomes part of the test's name, so gtest needs
// it to be unique and made of letters, digits and underscores.
struct Shape {
    const char *name;
    sim::HalVersion version;
    bool set_delay;
};

// Every test of a row once with setDelay, and on devices that take periods through batch only.
class V1DevicePeriodTest : public ModuleTest, public ::testing::WithParamInterface<Shape> {
protected:
    void use(const std::vector<sim::SimSensor> &sensors) {
        device(sensors, {}, device_hal(GetParam().version, GetParam().set_delay));
    }
    // The periods the device was given for a handle, in order, through the entry it has; the
    // other entry is never called, and batch always gets flags 0 and no latency.
    std::vector<int64_t> periods_given(int handle) {
        // The row's set_delay decides which record is read. Calls for other handles are filtered
        // out, so the list is empty if this handle got no period. The checks are EXPECTs because
        // gtest's ASSERT macros need a function returning void.
        std::vector<int64_t> periods;
        if (GetParam().set_delay) {
            EXPECT_TRUE(sim::batch_calls().empty());
            for (const sim::SetDelayCall &call : sim::set_delay_calls())
                if (call.handle == handle) periods.push_back(call.period_ns);
        } else {
            EXPECT_TRUE(sim::set_delay_calls().empty());
            for (const sim::BatchCall &call : sim::batch_calls()) {
                EXPECT_EQ(call.flags, 0);
                EXPECT_EQ(call.max_report_latency_ns, 0);
                if (call.handle == handle) periods.push_back(call.period_ns);
            }
        }
        return periods;
    }
};

struct TypeRow {
    const char *name;
    int code;
    const char *display;
    int status;  // the hall sensor is not judged
};

// One device carries the sensors of all rows, and the board test runs on each in turn. The hall
// row expects -1 but the same enable line, report and period as the others: a sensor that is not
// judged is still switched on and reported.
TEST_P(V1DevicePeriodTest, BoardTestOfEveryTypeGetsItsPeriod) {
    const TypeRow rows[] = {{"acc", 1, "Acc", 0},  {"mag", 2, "Mag", 0},  {"ori", 3, "Ori", 0},
                            {"gyr", 4, "Gyr", 0},  {"lig", 5, "Lux", 0},  {"bar", 6, "Bar", 0},
                            {"tmp", 7, "Tmp", 0},  {"pro", 8, "Prx", 0},  {"grv", 9, "Grv", 0},
                            {"lac", 10, "Lac", 0}, {"rot", 11, "Rot", 0}, {"hum", 12, "Hum", 0},
                            {"tam", 13, "Tam", 0}, {"hal", HALL, "Hal", -1}};
    std::vector<sim::SimSensor> sensors;
    // The handle comes from the last two digits of the code, so code 1 gives 101 and code 13 gives
    // 113. Rows must not share a handle, since periods_given tells their calls apart by it.
    for (const TypeRow &row : rows) sensors.push_back(sensor(row.display, 100 + row.code % 100, row.code, 1.5f));
    use(sensors);
    for (const TypeRow &row : rows) {
        kiv_stub::clear();
        kiv_params_t params = {{"type", row.name}, {"delay", "7"}, {"min_limit", "-10"}, {"max_limit", "10"}};
        // Single-value sensors are judged by min_limit and max_limit, axis sensors by a pair per
        // axis. Giving both lets the same parameters serve every row.
        for (const char *axis : {"x", "y", "z"}) {
            params[std::string(axis) + "_min_limit"] = "-10";
            params[std::string(axis) + "_max_limit"] = "10";
        }
        EXPECT_EQ(module->run_with("pcba", params), row.status) << row.name << dump_log();
        EXPECT_TRUE(has_line(std::string("L3 sensor_enable: sensor(") + row.display + ") enable success\n"))
            << dump_log();
        ASSERT_EQ(kivtest::results().size(), 1u) << row.name;
        EXPECT_EQ(kivtest::results()[0].text.substr(0, 4), std::string(row.display) + "\n");
        // The delay of 7 ms must arrive as 7,000,000 ns, and exactly once: switching off sends no
        // period.
        EXPECT_THAT(periods_given(100 + row.code % 100), ElementsAre(7 * MS)) << row.name;
    }
}

TEST_P(V1DevicePeriodTest, StreamReportsAtTheDelayUntilStopped) {
    use(kivtest::small_phone());
    EXPECT_EQ(module->run("kiv", {{"type", "mag"}, {"module", "line-3"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 3; })) << dump_log();
    // Stopping first means that no worker adds results while the texts are compared.
    EXPECT_EQ(module->stop(), 0);
    for (const kiv_stub::Result &r : kivtest::results()) {
        EXPECT_EQ(r.text, "Mag\nx = 20.00000\ny = -5.00000\nz = -40.00000\n");
        EXPECT_EQ(r.subcmd, "kiv");
    }
    EXPECT_THAT(periods_given(3), ElementsAre(5 * MS));
    EXPECT_EQ(sim::period_ns(3), 5 * MS);
    EXPECT_FALSE(sim::is_enabled(3));
}

TEST_P(V1DevicePeriodTest, CalibrationSwitchesOnAgainAtTheDelay) {
    if (kivtest::calibration_variant() != "good") GTEST_SKIP();
    use(kivtest::small_phone());
    EXPECT_EQ(module->run("calibration", {{"type", "acc"}, {"delay", "5000"}}), 0);
    EXPECT_TRUE(has_line("L3 do_calibration: sensor(Acc) calibrate success")) << dump_log();
    EXPECT_THAT(periods_given(1), ElementsAre(5000 * MS));  // beyond 32 bits, unchanged
    // Unlike a board test or a stopped stream, a calibration run leaves the sensor on.
    EXPECT_TRUE(sim::is_enabled(1));
}

// Version 1.4 appears with and without setDelay, so both ways of passing a period are tried on the
// same version.
INSTANTIATE_TEST_SUITE_P(Devices, V1DevicePeriodTest,
                         ::testing::Values(Shape{"V1_4WithSetDelay", sim::HalVersion::V1_4, true},
                                           Shape{"V1_4BatchOnly", sim::HalVersion::V1_4, false},
                                           Shape{"V1_0BatchOnly", sim::HalVersion::V1_0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

class V1DeviceFaultTest : public ModuleTest {};

TEST_F(V1DeviceFaultTest, LegacyDeviceWithoutSetDelayGetsNoPeriodCall) {
    // Its record ends after poll: there is no batch to fall back on (ASan would see a read past it).
    device(kivtest::small_phone(), {}, device_hal(sim::HalVersion::V0_1, false));
    EXPECT_EQ(module->run("pcba", accel_limits()), 0) << dump_log();
    EXPECT_TRUE(sim::set_delay_calls().empty());
    EXPECT_TRUE(sim::batch_calls().empty());
}

// A failed switch during initialisation does not end the run: each of the seven sensors is tried
// and its failure logged, and the board test still begins, only to fail at its own enable. The
// whole log is compared, so the order of the messages counts too.
TEST_F(V1DeviceFaultTest, NullActivateFailsEverySwitchAsAnInvalidCall) {
    sim::Hal hal;
    hal.activate = false;
    device(kivtest::small_phone(), {}, hal);
    EXPECT_EQ(module->run("pcba", accel_limits()), -1);
    std::vector<std::string> expected = {
        "L3 module_run: module run start for module:[Sensor], subcmd=pcba",
        "L3 sensor_init: start sensor initial",
        "L2 sensor_init: VORN SENSOR: start activate all sensor(sensor count=7)"};
    for (const char *name : {"BMI160 Accelerometer", "BMI160 Gyroscope", "AK09918 Magnetometer", "TMD2725 Light",
                             "TMD2725 Proximity", "BMP280 Pressure", "AH1903 Hall"}) {
        expected.push_back(std::string("L5 sensor_init: VORN SENSOR: sensor(") + name +
                           ") activate failed, error=Invalid argument\n");
    }
    // No "run pcba finished" line is expected: when the enable fails, the board test returns early
    // and the closing line comes from module_run.
    for (const char *line : {"L3 module_run_pcba: run pcba start for module:[Sensor]",
                             "L3 sensor_enable: start sensor(Acc) enable",
                             "L5 sensor_enable: sensor(BMI160 Accelerometer) enable failed, error=Invalid argument\n",
                             "L5 module_run_pcba: VORN SENSOR: sensor(Acc) enable fail",
                             "L3 module_run: module run finished for module:[Sensor], subcmd=pcba"}) {
        expected.push_back(line);
    }
    EXPECT_THAT(log(), ElementsAreArray(expected));
    EXPECT_TRUE(kivtest::results().empty());

    // The stream passes on the error code, where the board test above turned the same failure into
    // -1.
    EXPECT_EQ(module->run("kiv", {{"type", "mag"}}), -EINVAL);
    EXPECT_TRUE(log_of("run_test").empty());
    // Stop returns 0 even though the disable it attempts fails; only the log shows the failure.
    EXPECT_EQ(module->stop(), 0);
    EXPECT_TRUE(has_line("L5 sensor_enable: sensor(AK09918 Magnetometer) disable failed, error=Invalid argument\n"));
    EXPECT_EQ(sim::counters().activate_calls, 0u);
}

// The board test makes three attempts, each with its own time limit, so a device that never
// delivers leads to -1 and not to a hang.
TEST_F(V1DeviceFaultTest, NullPollDeliversNothingWithinTheBounds) {
    sim::Hal hal;
    hal.poll = false;
    device(kivtest::small_phone(), {}, hal);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module->run("pcba", {{"type", "gyr"}, {"delay", "10"}}), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // three bounds of 2.02 s
    EXPECT_EQ(kivtest::count_lines("L5 module_run_pcba: VORN SENSOR: sensor(Gyr) no data received"), 3)
        << dump_log();
    EXPECT_TRUE(has_line("L3 module_run_pcba: run pcba finished for module:[Sensor]"));
    EXPECT_TRUE(kivtest::results().empty());
    EXPECT_FALSE(sim::is_enabled(2));

    // A stream starts, reports nothing, and stops.
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0);
    // The absence of results cannot be waited for, so the stream gets 100 ms, or 20 periods of 5
    // ms, before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result_count(), 0u);
    EXPECT_EQ(module->stop(), 0);
    EXPECT_EQ(kiv_stub::kill_thread_ids().back(), static_cast<long>(module->kiv()->worker_thread));
    EXPECT_EQ(sim::counters().poll_calls, 0u);
}

// The stream of a real phone: after every reading a flush-complete meta-data event, an
// additional-info frame and an event of a sensor not in the list, and the magnetometer kept on
// by another client of the HAL throughout.
class V1DeviceInterleavedTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        std::vector<sim::SimSensor> sensors = kivtest::small_phone();
        // Index 2 is the third sensor of the list, the magnetometer, whose handle is 3.
        sensors[2].kept_on = true;
        sim::Hal hal;
        hal.meta_every = 1;
        hal.info_every = 1;
        sim::Faults foreign;
        foreign.foreign_type = SENSOR_TYPE_SIGNIFICANT_MOTION;
        foreign.foreign_every = 1;
        device(sensors, foreign, hal);
    }
    // Events that were not the tested sensor's readings reached the module.
    static uint64_t other_events(uint64_t readings) { return sim::counters().events - readings; }
};

TEST_F(V1DeviceInterleavedTest, BoardTestLogsAndReportsAsWithoutThem) {
    kiv_params_t params = accel_limits();
    EXPECT_EQ(module->run_with("pcba", params), 0);
    EXPECT_THAT(log(), ElementsAreArray(kivtest::accel_board_test_lines()));
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].text, kivtest::accel_board_test_text());
    // Keeps the test from passing on a device that sent nothing extra: with one reading
    // subtracted, 4 others need a counter of at least 5.
    EXPECT_GE(other_events(1), 4u) << "nothing was interleaved";
}

TEST_F(V1DeviceInterleavedTest, StreamAndItsCalibrationReportOnlyTheSensor) {
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"module", "line-3"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 5; })) << dump_log();
    EXPECT_EQ(module->stop(), 0);
    bool calibrated = kivtest::calibration_variant() == "good";
    std::string outcome = calibrated ? "success \n" : "failed \n";
    for (const kiv_stub::Result &r : kivtest::results()) {
        EXPECT_EQ(r.text, "Acc\nx = 0.10000\ny = -0.20000\nz = 9.81000\ncalibration result = " + outcome);
        EXPECT_EQ(r.module, "line-3");
    }
    for (const std::string &line : log_of("print_event")) {
        EXPECT_EQ(line, "VORN SENSOR: from sensor(Acc) received data: x=0.10000, y=-0.20000, z=9.81000");
    }
    // Exactly three lines for five or more readings: the stream calibrates once and repeats the
    // outcome in its reports.
    if (calibrated) {
        EXPECT_THAT(log_of("do_calibration"), ElementsAre("start sensor(Acc) calibration",
                                                          "sensor(Acc) data type: 0, test type: 0",
                                                          "sensor(Acc) calibrate success"));
    }
    // At least two other events per result: 5 results need a counter of 15 or more.
    EXPECT_GE(other_events(result_count()), 2 * result_count()) << "nothing was interleaved";
}

}  // namespace
