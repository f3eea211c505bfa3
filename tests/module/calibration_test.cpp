// Calibration through the sample calibration library: the "calibration" sub-command and the
// record handed to the library.
#include <cstring>

#include "harness.h"

using kivtest::dump_log;
using kivtest::has_line;
using kivtest::log;
using kivtest::log_of;
using kivtest::ModuleTest;
using kivtest::sensor;
using ::testing::ElementsAre;

namespace {

// Drives the "calibration" sub-command against the sample library and checks the return code, the
// log, the bytes of the record the library received and the text of a later board test. The module
// keeps the last calibration code between runs, so tests that look at the text calibrate first and
// run "pcba" second. Outcomes are set in the library per sensor type before the run.
class CalibrationTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // A skip raised in SetUp keeps the test body from running, while TearDown still runs and
        // unloads the module. The tests need the "good" variant because the calib_ helpers look up
        // functions in that library.
        if (kivtest::calibration_variant() != "good") GTEST_SKIP();
    }
};

TEST_F(CalibrationTest, AccelerometerSucceedsAndIsSwitchedOnAgain) {
    EXPECT_EQ(module->run("calibration", {{"type", "acc"}, {"delay", "20"}}), 0);
    auto lines = log();
    // Drops the start line and the nine bring-up lines, 1 + 9 = 10, leaving what the calibration
    // itself logged.
    std::vector<std::string> tail(lines.begin() + 10, lines.end());
    EXPECT_THAT(tail, ElementsAre("L3 do_calibration: start sensor(Acc) calibration",
                                  "L2 do_calibration: sensor(Acc) data type: 0, test type: 0",
                                  "L3 sensor_enable: start sensor(Acc) disable",
                                  "L3 sensor_enable: sensor(BMI160 Accelerometer) disable success\n",
                                  "L3 do_calibration: sensor(Acc) calibrate success",
                                  "L3 sensor_enable: start sensor(Acc) enable",
                                  "L3 sensor_enable: sensor(BMI160 Accelerometer) enable success\n",
                                  "L3 module_run: module run finished for module:[Sensor], subcmd=calibration"))
        << dump_log();
    EXPECT_TRUE(sim::is_enabled(1));
    // A delay of 20 ms becomes 20 * 1000000 = 20000000 ns, applied when the sensor is switched on
    // again.
    EXPECT_EQ(sim::period_ns(1), 20000000);
    EXPECT_EQ(kivtest::calib_last_sensor_handle(), 1);
    EXPECT_TRUE(kivtest::results().empty());
}

TEST_F(CalibrationTest, LibraryCodeIsReturnedAndShownInLaterTexts) {
    kivtest::calib_set_outcome(1, 3);
    EXPECT_EQ(module->run("calibration", {{"type", "acc"}}), 3);
    EXPECT_TRUE(has_line("L3 do_calibration: sensor(Acc) calibrate fail"));
    // The code 3 came from the accelerometer, yet it appears in the gyroscope's text: the kept
    // outcome belongs to the module, not to a sensor.
    module->run("pcba", {{"type", "gyr"}});  // the gyroscope reads 0, 0, 0: inside 0..0
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].text,
              "Gyr\nx = 0.00000\ny = 0.00000\nz = 0.00000\ncalibration result = not support \n");
    // Length counts the characters without a terminator: 4 for the label line, 3 * 12 for the axes
    // and 34 for the outcome line.
    EXPECT_EQ(kivtest::results()[0].length, 74);
}

TEST_F(CalibrationTest, SuccessShowsInTheBoardTestText) {
    module->run("calibration", {{"type", "acc"}});
    // Limits left out count as 0, so the ranges are x 0..1, y -1..0 and z 0..10, which hold 0.1,
    // -0.2 and 9.81.
    module->run("pcba", {{"type", "acc"}, {"x_max_limit", "1"}, {"y_min_limit", "-1"}, {"z_max_limit", "10"}});
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].text,
              "Acc\nx = 0.10000\ny = -0.20000\nz = 9.81000\ncalibration result = success \n");
    EXPECT_EQ(kivtest::results()[0].length, 71);
}

// The refusal comes from the module before the library is called, so no disable is logged. The
// switch-on at the end still takes place, and the result is -1.
TEST_F(CalibrationTest, GyroscopeIsRefusedWithoutSwitchingOff) {
    EXPECT_EQ(module->run("calibration", {{"type", "gyr"}, {"data_type", "1"}, {"test_type", "2"}}), -1);
    EXPECT_THAT(log_of("do_calibration"), ElementsAre("start sensor(Gyr) calibration",
                                                      "sensor(Gyr) data type: 1, test type: 2",
                                                      "sensor(Gyr) no support calibrate"));
    EXPECT_THAT(log_of("sensor_enable"),
                ElementsAre("start sensor(Gyr) enable", "sensor(BMI160 Gyroscope) enable success\n"));
    EXPECT_EQ(kivtest::calib_call_count(), 0);
}

TEST_F(CalibrationTest, RecordHoldsTestTypeFirst) {
    EXPECT_EQ(module->run("calibration", {{"type", "pro"}, {"data_type", "2"}, {"test_type", "7"}}), 0);
    EXPECT_TRUE(has_line("L2 do_calibration: sensor(Prx) data type: 2, test type: 7"));
    auto bytes = kivtest::calib_last_params();
    // The test type sits at offset 0 and the data type at offset 4, both as 32-bit integers in
    // native byte order. Copying with memcpy avoids reading integers through a byte pointer. The
    // other 24 of the 32 bytes must be zero.
    int32_t at0, at4;
    memcpy(&at0, bytes.data(), 4);
    memcpy(&at4, bytes.data() + 4, 4);
    EXPECT_EQ(at0, 7);
    EXPECT_EQ(at4, 2);
    for (size_t i = 8; i < bytes.size(); i++) EXPECT_EQ(bytes[i], 0) << i;
}

TEST_F(CalibrationTest, FirstEntryOfADuplicatedTypeIsCalibrated) {
    // Replacing the device after the module is loaded works because the list is fetched at the
    // first run.
    device({sensor("light A", 40, 5), sensor("light B", 41, 5)});
    EXPECT_EQ(module->run("calibration", {{"type", "light"}}), 0);
    EXPECT_EQ(kivtest::calib_last_sensor_handle(), 40);
}

TEST_F(CalibrationTest, NullMethodsTableMeansNoCalibration) {
    // The library is present but offers no methods table, so the module reports failure with -1
    // and the call count stays 0.
    kivtest::calib_set_methods_null(true);
    EXPECT_EQ(module->run("calibration", {{"type", "acc"}}), -1);
    EXPECT_TRUE(has_line("L3 do_calibration: sensor(Acc) calibrate fail")) << dump_log();
    EXPECT_EQ(kivtest::calib_call_count(), 0);
}

TEST_F(CalibrationTest, EmptyListRefusesEveryType) {
    sim::Faults faults;
    // The count is forced to 0 while the sensors stay configured, so both the calibration and the
    // switch-on after it fail to find the type.
    faults.list_count_set = true;
    faults.list_count = 0;
    device(kivtest::small_phone(), faults);
    EXPECT_EQ(module->run("calibration", {{"type", "acc"}, {"delay", "99999999999999999999"}}), -1);
    EXPECT_TRUE(has_line("L3 do_calibration: sensor(Acc) no support calibrate"));
    EXPECT_TRUE(has_line("L5 sensor_enable: sensor(Acc) no find in the sensor list\n"));
}

TEST_F(CalibrationTest, OutOfRangeDelayIsClamped) {
    module->run("calibration", {{"type", "gyr"}, {"delay", "99999999999999999999"}});
    // The delay is capped at 2147483647 ms and then turned into nanoseconds, a product that needs
    // 64 bits. The gyroscope is refused calibration, but the closing switch-on still sets the
    // period.
    EXPECT_EQ(sim::set_delay_calls().at(0).period_ns, 2147483647LL * 1000000LL);
}

// Pairs a library return code with the words expected after "calibration result = ", trailing
// space and newline included.
struct OutcomeCase {
    int library_result;
    const char *line;
};

class CalibrationLineTest : public CalibrationTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(CalibrationLineTest, LaterTextsCarryTheOutcome) {
    // Type 5 is the light sensor that "lig" selects, and its 123.5 lies inside the limits 0..1000
    // used below.
    kivtest::calib_set_outcome(5, GetParam().library_result);
    EXPECT_EQ(module->run("calibration", {{"type", "lig"}}), GetParam().library_result);
    module->run("pcba", {{"type", "lig"}, {"min_limit", "0"}, {"max_limit", "1000"}});
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].text,
              std::string("Lux\nvalue = 123.50000\ncalibration result = ") + GetParam().line);
}

// 0 and 3 have wording of their own; -1 and 7 stand for other codes, negative and positive, which
// read as failed.
INSTANTIATE_TEST_SUITE_P(Outcomes, CalibrationLineTest,
                         ::testing::Values(OutcomeCase{0, "success \n"}, OutcomeCase{3, "not support \n"},
                                           OutcomeCase{-1, "failed \n"}, OutcomeCase{7, "failed \n"}));

}  // namespace
