// The board test "pcba" end to end: switch on, up to three judged readings, switch off, report.
#include <errno.h>
#include <stdint.h>

#include <chrono>

#include "harness.h"

using kivtest::dump_log;
using kivtest::has_line;
using kivtest::log;
using kivtest::log_of;
using kivtest::accel_limits;
using kivtest::ModuleTest;
using kivtest::replaying;
using kivtest::sensor;
using ::testing::ElementsAre;

namespace {

const char *const retry = "L5 module_run_pcba: VORN SENSOR: sensor(Acc) data test fail, start retry";

class BoardTest : public ModuleTest {};

TEST_F(BoardTest, RoadOfABoardTest) {
    kiv_params_t params = accel_limits();
    EXPECT_EQ(module->run_with("pcba", params), 0);
    EXPECT_THAT(log(), ::testing::ElementsAreArray(kivtest::accel_board_test_lines()));
    auto results = kivtest::results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].module, "line-7");
    EXPECT_EQ(results[0].subcmd, "pcba");
    EXPECT_EQ(results[0].text, kivtest::accel_board_test_text());
    EXPECT_EQ(results[0].length, 70);
    EXPECT_EQ(results[0].type, 2);
    EXPECT_FALSE(sim::is_enabled(1));
}

TEST_F(BoardTest, PassesOnSecondReading) {
    device({replaying("accel", 1, 1, {{5, 0, 9.8f}, {0.5f, 0, 9.8f}})});
    EXPECT_EQ(module->run("pcba", accel_limits()), 0);
    EXPECT_EQ(kivtest::count_lines(retry), 1) << dump_log();
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].text.substr(0, 16), "Acc\nx = 0.50000\n");
}

TEST_F(BoardTest, ThreeFailuresReportTheThirdReading) {
    device({replaying("accel", 1, 1, {{5, 0, 9.8f}, {6, 0, 9.8f}, {7, 0, 9.8f}})});
    EXPECT_EQ(module->run("pcba", accel_limits()), -1);
    EXPECT_EQ(kivtest::count_lines(retry), 3) << dump_log();
    auto verdicts = log_of("test_event");
    ASSERT_EQ(verdicts.size(), 6u);
    EXPECT_EQ(verdicts[5], "sensor(Acc) data(x=7.00000,y=0.00000,z=9.80000) test fail");
    // switched off once, after the last attempt, then the report
    auto lines = log();
    EXPECT_EQ(lines[lines.size() - 6], retry);
    EXPECT_EQ(lines[lines.size() - 5], "L3 sensor_enable: start sensor(Acc) disable");
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].text.substr(0, 16), "Acc\nx = 7.00000\n");
}

TEST_F(BoardTest, FirstAxisOutOfRangeDecides) {
    device({sensor("accel", 1, 1, 5, 0, 9.8f)});
    EXPECT_EQ(module->run("pcba", accel_limits()), -1);
    // one range check per reading: y and z are never tested
    EXPECT_EQ(kiv_stub::counters().inside_float_calls, 3u);
}

// Each axis against its own pair of limits (y's window [-1, 1] is not z's [9, 10.5]): a z
// below z_min fails though y's limits would take it, a z inside its own window passes though
// y's would refuse it.
TEST_F(BoardTest, EachAxisIsJudgedAgainstItsOwnLimits) {
    device({replaying("accel", 1, 1, {{0, 0, 5.0f}, {0, 0, 0.5f}, {0, 0, 5.0f}, {0, 0, 9.2f}})});
    EXPECT_EQ(module->run("pcba", accel_limits()), -1) << dump_log();
    EXPECT_EQ(module->run("pcba", accel_limits()), 0) << dump_log();
    std::vector<std::string> verdicts;
    for (const std::string &line : log_of("test_event"))
        if (line.rfind("sensor(Acc) data(", 0) == 0) verdicts.push_back(line);
    EXPECT_THAT(verdicts, ElementsAre("sensor(Acc) data(x=0.00000,y=0.00000,z=5.00000) test fail",
                                      "sensor(Acc) data(x=0.00000,y=0.00000,z=0.50000) test fail",
                                      "sensor(Acc) data(x=0.00000,y=0.00000,z=5.00000) test fail",
                                      "sensor(Acc) data(x=0.00000,y=0.00000,z=9.20000) test success"));
}

TEST_F(BoardTest, MissingLimitsAreZeroAndAddedToTheMap) {
    device({sensor("gyro", 2, 4, 0, 0, 0)});
    kiv_params_t params = {{"type", "gyr"}};
    EXPECT_EQ(module->run_with("pcba", params), 0);
    EXPECT_TRUE(has_line("L3 test_event: limitation for sensor(Gyr): x(min=0.00000,max=0.00000), "
                         "y(min=0.00000,max=0.00000), \t\t\t\t\t\tz(min=0.00000,max=0.00000), "
                         "data(x=0.00000,y=0.00000,z=0.00000)"))
        << dump_log();
    for (const char *key : {"module", "delay", "x_min_limit", "x_max_limit", "y_min_limit", "y_max_limit",
                            "z_min_limit", "z_max_limit"}) {
        ASSERT_EQ(params.count(key), 1u) << key;
        EXPECT_EQ(params[key], "") << key;
    }
    EXPECT_EQ(kivtest::results().at(0).module, "");
}

TEST_F(BoardTest, LimitIsComparedInSinglePrecision) {
    // 0.1f lies above the double 0.1, but not above the float nearest to it.
    device({sensor("light", 4, 5, 0.1f)});
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", "0"}, {"max_limit", "0.1"}}), 0);
    EXPECT_TRUE(has_line("L3 test_event: sensor(Lux) data(value=0.10000) test success")) << dump_log();
}

TEST_F(BoardTest, HugeAndOddLimitsAreHandled) {
    device({sensor("light", 4, 5, 3.0f)});
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", "-1e300"}, {"max_limit", "1e300"}}), 0);
    kiv_stub::clear();
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", "nan"}, {"max_limit", "5"}}), -1);
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", "2"}, {"max_limit", "inf"}}), 0);
}

// A limit beyond the largest float rounds as the hardware rounds: from FLT_MAX plus half its
// last step (2^128 - 2^103) on to infinity, and just below that edge to FLT_MAX. A reading of
// infinity is inside a limit of infinity only.
TEST_F(BoardTest, LimitAtTheFloatOverflowEdgeRoundsAsTheHardwareDoes) {
    const char *edge = "340282356779733661637539395458142568448";         // 2^128 - 2^103
    const char *below = "340282356779733623858607532500980858880";        // the double just below
    device({sensor("light", 4, 5, INFINITY)});
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", "0"}, {"max_limit", edge}}), 0) << dump_log();
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", "0"}, {"max_limit", below}}), -1) << dump_log();
    device({sensor("light", 4, 5, -INFINITY)});
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", std::string("-") + edge}, {"max_limit", "0"}}), 0);
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"min_limit", std::string("-") + below}, {"max_limit", "0"}}), -1);
}

// The bound for a board-test reading is two seconds (plus two sampling periods): a sensor whose
// first reading comes 1.3 s after it is switched on passes on its first attempt.
TEST_F(BoardTest, FirstReadingAfterOnePointThreeSecondsPassesOnTheFirstAttempt) {
    sim::SimSensor slow = sensor("slow light", 4, 5, 300.0f);
    slow.min_delay_us = 1300000;  // the HAL samples no faster: its first reading comes after 1.3 s
    device({slow});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module->run("pcba", {{"type", "lig"}, {"delay", "10"}, {"min_limit", "1"}, {"max_limit", "1000"}}), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1250));
    EXPECT_EQ(kivtest::count_lines("L5 module_run_pcba: VORN SENSOR: sensor(Lux) no data received"), 0) << dump_log();
    EXPECT_EQ(kivtest::count_lines("L5 module_run_pcba: VORN SENSOR: sensor(Lux) data test fail, start retry"), 0);
}

TEST_F(BoardTest, LongModuleNameIsCutTo63Characters) {
    std::string name(70, 'm');
    kiv_params_t params = accel_limits();
    params["module"] = name;
    module->run_with("pcba", params);
    EXPECT_EQ(kivtest::results().at(0).module, name.substr(0, 63));
}

TEST_F(BoardTest, UnknownTypeFailsWithoutReport) {
    EXPECT_EQ(module->run("pcba", {{"type", "xyz"}}), -1);
    EXPECT_THAT(log_of("module_run_pcba"), ElementsAre("run pcba start for module:[Sensor]",
                                                       "VORN SENSOR: sensor(ukn) enable fail"));
    EXPECT_TRUE(kivtest::results().empty());
}

TEST_F(BoardTest, NullPrintCallbackIsNotCalled) {
    module->kiv()->print_callback = nullptr;
    EXPECT_EQ(module->run("pcba", accel_limits()), 0);
    EXPECT_TRUE(has_line("L5 print_event: print callback not set")) << dump_log();
    EXPECT_TRUE(kivtest::results().empty());
}

TEST_F(BoardTest, SilentSensorFailsWithinTheBound) {
    // Nothing else is on, so the device's poll blocks for ever: every attempt runs out.
    sim::SimSensor dead = sensor("dead gyro", 2, 4);
    dead.silent = true;
    device({dead});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module->run("pcba", {{"type", "gyr"}, {"delay", "10"}}), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));  // three bounds of 2.02 s; generous for emulation
    EXPECT_THAT(log_of("module_run_pcba"),
                ElementsAre("run pcba start for module:[Sensor]",
                            "VORN SENSOR: sensor(Gyr) no data received",
                            "VORN SENSOR: sensor(Gyr) data test fail, start retry",
                            "VORN SENSOR: sensor(Gyr) no data received",
                            "VORN SENSOR: sensor(Gyr) data test fail, start retry",
                            "VORN SENSOR: sensor(Gyr) no data received",
                            "VORN SENSOR: sensor(Gyr) data test fail, start retry",
                            "run pcba finished for module:[Sensor]"));
    EXPECT_TRUE(kivtest::results().empty());
    EXPECT_FALSE(sim::is_enabled(2));
    EXPECT_EQ(kiv_stub::kill_thread_ids().size(), 3u);
    // nothing polls the device any more
    // (a joined thread may linger briefly in /proc under emulation)
    EXPECT_TRUE(kivtest::eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
}

// A silent sensor and an absurd "delay": the wait is bounded by the period the HAL samples at,
// the sensor's maxDelay or one second, not by the request.
struct LongDelayCase {
    const char *name;
    int32_t max_delay_us;
    int64_t bound_ms;  // 2 s plus two sampling periods
};

class LongDelayTest : public BoardTest, public ::testing::WithParamInterface<LongDelayCase> {};

TEST_P(LongDelayTest, SilentSensorFailsWithinThreeBoundsOfTheSampledPeriod) {
    sim::SimSensor dead = sensor("dead gyro", 2, 4);
    dead.silent = true;
    dead.max_delay_us = GetParam().max_delay_us;
    device({dead});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(module->run("pcba", {{"type", "gyr"}, {"delay", "99999999999"}}), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(3 * GetParam().bound_ms + 2000));
    EXPECT_EQ(kivtest::count_lines("L5 module_run_pcba: VORN SENSOR: sensor(Gyr) no data received"), 3);
    // The device is still asked for the period the host gave.
    ASSERT_FALSE(sim::set_delay_calls().empty());
    EXPECT_EQ(sim::set_delay_calls().front().period_ns, int64_t{INT32_MAX} * 1000000);
}

INSTANTIATE_TEST_SUITE_P(Sensors, LongDelayTest,
                         ::testing::Values(LongDelayCase{"NoMaxDelay", 0, 4000},
                                           LongDelayCase{"MaxDelay200ms", 200000, 2400}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(BoardTest, ErrorPollsUntilTheBoundFailTheAttempt) {
    sim::Faults faults;
    faults.poll_fail_times = 1 << 30;
    faults.poll_fail_result = -EIO;
    device({sensor("accel", 1, 1)}, faults);
    EXPECT_EQ(module->run("pcba", accel_limits()), -1);
    EXPECT_EQ(kivtest::count_lines("L5 module_run_pcba: VORN SENSOR: sensor(Acc) no data received"), 3);
    EXPECT_TRUE(kivtest::results().empty());
}

}  // namespace
