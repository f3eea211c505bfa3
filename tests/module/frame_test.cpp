// The module's frame as the host meets it: the descriptor, the entry points, the dispatch,
// and the once-only sensor bring-up.
#include <errno.h>

#include <thread>

#include "harness.h"

using kivtest::bring_up_lines;
using kivtest::count_lines;
using kivtest::dump_log;
using kivtest::has_line;
using kivtest::log;
using kivtest::ModuleTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Checks the module at its boundary with the host: the descriptor, null arguments, the choice of
// sub-command, stop, and the bring-up that the first run performs. Readiness lasts between runs
// until deinit or a failed bring-up, so many tests send the unknown command "nothing" to trigger
// bring-up, clear the log and examine a second call. Expected logs are built by joining the shared
// bring-up lines with those of the case, and the simulator's counters show what reached the HAL.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FrameTest : public ModuleTest {};

TEST_F(FrameTest, DescriptorAfterLoad) {
    kiv_module_t *kiv = module->kiv();
    EXPECT_EQ(kiv->version, 1);
    EXPECT_STREQ(kiv->name, "Sensor");
    EXPECT_NE(kiv->author, nullptr);
    EXPECT_EQ(kiv->host_handle, 0u);
    ASSERT_EQ(kiv->extra_command_count, 1);
    EXPECT_STREQ(kiv->extra_commands[0], "calibration");
    // The harness installs its own callback right after loading, so this asks for the value saved
    // before that.
    EXPECT_TRUE(module->print_callback_was_null());
    // -1 stands for no worker thread; the stop tests see the same value passed to the host's kill
    // function.
    EXPECT_EQ(kiv->worker_thread, static_cast<pthread_t>(-1));
    ASSERT_NE(kiv->methods, nullptr);
    EXPECT_NE(kiv->methods->module_init, nullptr);
    EXPECT_NE(kiv->methods->module_deinit, nullptr);
    EXPECT_NE(kiv->methods->module_run, nullptr);
    EXPECT_NE(kiv->methods->module_stop, nullptr);
}

TEST_F(FrameTest, InitAndDeinitOnlyLogAndBringNothingUp) {
    EXPECT_EQ(module->init(), 0);
    EXPECT_EQ(module->deinit(), 0);
    EXPECT_THAT(log(), ElementsAre("L3 module_init: module init start for module:[Sensor]",
                                   "L3 module_init: module init finished for module:[Sensor]",
                                   "L3 module_deinit: module deinit start for module:[Sensor]",
                                   "L3 module_deinit: module deinit finished for module:[Sensor]"));
    // No HAL lookup and no open: bring-up is left to module_run.
    EXPECT_EQ(hw_stub_lookup_count(), 0);
    EXPECT_EQ(sim::counters().opens, 0u);
}

TEST_F(FrameTest, NullArgumentsGetOneLineAndMinusOne) {
    const kiv_module_methods_t *m = module->kiv()->methods;
    kiv_params_t params;
    // The calls are made while the array is being initialised, and a braced list is evaluated left
    // to right. The log therefore follows the order of the entries, which the expected list is
    // built from.
    struct Case {
        const char *step;
        int result;
    } cases[] = {
        {"module_init", m->module_init(nullptr, params)},
        {"module_deinit", m->module_deinit(nullptr)},
        {"module_stop", m->module_stop(nullptr)},
        {"module_run", m->module_run(nullptr, "pcba", params)},
        {"module_run", m->module_run(module->kiv(), nullptr, params)},
    };
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, -1) << c.step;
        expected.push_back(std::string("L5 ") + c.step + ": NULL point received");
    }
    EXPECT_THAT(log(), ElementsAreArray(expected));
    EXPECT_EQ(hw_stub_lookup_count(), 0);
    // module_stop returns on a null module before it asks the host to end a thread.
    EXPECT_TRUE(kiv_stub::kill_thread_ids().empty());
    EXPECT_TRUE(params.empty());
}

class InvalidCommandTest : public ModuleTest, public ::testing::WithParamInterface<const char *> {};

// Bring-up comes before the sub-command is examined, so even a refused command leaves the sensors
// ready. The run still logs its finish line and returns -1.
TEST_P(InvalidCommandTest, BringsUpThenRefuses) {
    std::string subcmd = GetParam();
    // An empty command is logged as a pair of quotes, so it stays visible in the line.
    std::string shown = subcmd.empty() ? "\"\"" : subcmd;
    EXPECT_EQ(module->run(subcmd.c_str()), -1);
    std::vector<std::string> expected = {"L3 module_run: module run start for module:[Sensor], subcmd=" + shown};
    expected = concat(expected, bring_up_lines());
    expected.push_back("L5 module_run: Received invalid command: " + shown);
    expected.push_back("L3 module_run: module run finished for module:[Sensor], subcmd=" + shown);
    EXPECT_THAT(log(), ElementsAreArray(expected));
}

// Near misses in case, spacing and spelling, plus an empty text: a command has to match exactly.
INSTANTIATE_TEST_SUITE_P(Texts, InvalidCommandTest,
                         ::testing::Values("", "PCBA", "Kiv", "pcba ", "kiv ", " calibration",
                                           "calibrate", "selftest"));

TEST_F(FrameTest, SecondRunFindsSensorsReadyAndCallsNothing) {
    module->run("nothing");
    // Clearing the host stub empties the log but not the simulator's counters, so the HAL calls of
    // the second run are judged by the difference from this snapshot.
    sim::Counters before = sim::counters();
    kiv_stub::clear();
    module->run("nothing");
    EXPECT_THAT(log(), ElementsAre("L3 module_run: module run start for module:[Sensor], subcmd=nothing",
                                   "L3 sensor_init: start sensor initial",
                                   "L3 sensor_init: Sensor already initialized success, device count=7",
                                   "L5 module_run: Received invalid command: nothing",
                                   "L3 module_run: module run finished for module:[Sensor], subcmd=nothing"));
    sim::Counters after = sim::counters();
    // One lookup for both runs together, made by the first.
    EXPECT_EQ(hw_stub_lookup_count(), 1);
    EXPECT_EQ(after.opens, before.opens);
    EXPECT_EQ(after.list_calls, before.list_calls);
    EXPECT_EQ(after.activate_calls, before.activate_calls);
}

// The log speaks of activating, but the calls carry enabled 0: bring-up puts the sensors into a
// known off state. They go out in list order, handles 1 to 7, and no sampling period is set.
TEST_F(FrameTest, SweepSwitchesEverySensorOffNeverOn) {
    module->run("nothing");
    auto calls = sim::activate_calls();
    ASSERT_EQ(calls.size(), 7u);
    for (size_t i = 0; i < calls.size(); i++) {
        EXPECT_EQ(calls[i].handle, static_cast<int>(i) + 1);
        EXPECT_EQ(calls[i].enabled, 0);
    }
    EXPECT_TRUE(sim::set_delay_calls().empty());
}

TEST_F(FrameTest, DeinitMakesTheNextRunBringUpAgain) {
    module->run("nothing");
    module->deinit();
    kiv_stub::clear();
    module->run("nothing");
    auto lines = log();
    // Nine bring-up lines plus three of the run: its start, the refusal and its finish. The next
    // comparison strips those three, one in front and two behind.
    ASSERT_EQ(lines.size(), bring_up_lines().size() + 3) << dump_log();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 2), bring_up_lines());
    EXPECT_EQ(hw_stub_lookup_count(), 2);
    EXPECT_EQ(sim::counters().opens, 2u);
    // Two sweeps over seven sensors make 14 calls.
    EXPECT_EQ(sim::activate_calls().size(), 14u);
}

TEST_F(FrameTest, SweepGoesOnPastASensorThatFailsToSwitchOff) {
    sim::Faults faults;
    // Handle 3 is the magnetometer, in the middle of the list, so the hall sensor at the end shows
    // that the sweep went on. The failed switch-off doesn't undo readiness either, as the second
    // run confirms.
    faults.activate_fail_handle = 3;
    faults.activate_errno = EIO;
    device(kivtest::small_phone(), faults);
    module->run("nothing");
    EXPECT_TRUE(has_line(
        "L5 sensor_init: VORN SENSOR: sensor(AK09918 Magnetometer) activate failed, error=Input/output error\n"))
        << dump_log();
    EXPECT_TRUE(has_line("L3 sensor_init: VORN SENSOR: sensor(AH1903 Hall), type(33171016) activate success\n"));
    EXPECT_EQ(sim::activate_calls().size(), 7u);
    kiv_stub::clear();
    module->run("nothing");
    EXPECT_TRUE(has_line("L3 sensor_init: Sensor already initialized success, device count=7"));
}

// One way for bring-up to fail, with the log line it must produce. A zero or false field leaves
// that step working, so each case breaks a single step; the error codes are negative errno values.
struct BringUpFault {
    const char *name;
    int lookup_error;
    int open_error;
    bool open_no_device;
    bool list_none;
    const char *line;
};

class BringUpFailureTest : public ModuleTest, public ::testing::WithParamInterface<BringUpFault> {};

// A failed bring-up doesn't end the run. The board test is still dispatched and fails when it
// tries to switch the sensor on, which gives -1 and sends the host no result.
TEST_P(BringUpFailureTest, IsLoggedAndTheBoardTestFailsAtSwitchOn) {
    const BringUpFault &fault = GetParam();
    sim::Faults faults;
    faults.open_error = fault.open_error;
    faults.open_no_device = fault.open_no_device;
    faults.list_none = fault.list_none;
    // The faults must be in place before the run below, which is where the lookup, open and list
    // calls happen.
    device(kivtest::small_phone(), faults);
    hw_stub_set_lookup_error(fault.lookup_error);

    EXPECT_EQ(module->run("pcba", {{"type", "acc"}}), -1);
    EXPECT_THAT(log(), ElementsAre("L3 module_run: module run start for module:[Sensor], subcmd=pcba",
                                   "L3 sensor_init: start sensor initial", fault.line,
                                   "L3 module_run_pcba: run pcba start for module:[Sensor]",
                                   "L3 sensor_enable: start sensor(Acc) enable",
                                   "L5 sensor_enable: Empty sensor list or invalid sensor type: 1",
                                   "L5 module_run_pcba: VORN SENSOR: sensor(Acc) enable fail",
                                   "L3 module_run: module run finished for module:[Sensor], subcmd=pcba"));
    EXPECT_TRUE(kivtest::results().empty());
    EXPECT_TRUE(sim::activate_calls().empty());  // no sweep over a list that is not there

    // Not ready: the next request tries the whole bring-up again.
    module->run("nothing");
    // One lookup from the failed run and one from this retry.
    EXPECT_EQ(hw_stub_lookup_count(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BringUpFailureTest,
    ::testing::Values(
        BringUpFault{"lookup", -ENOENT, 0, false, false,
                     "L5 sensor_init: VORN SENSOR: hw_get_module() call failed, error=No such file or directory\n"},
        BringUpFault{"open", 0, -EIO, false, false,
                     "L5 sensor_init: VORN SENSOR: sensors_open() call failed, error=Input/output error\n"},
        // A HAL that reports success and hands back nothing.
        BringUpFault{"no_device", 0, 0, true, false,
                     "L5 sensor_init: VORN SENSOR: sensors_open() returned no device"},
        BringUpFault{"no_list", 0, 0, false, true,
                     "L5 sensor_init: VORN SENSOR: get_sensors_list() returned no list(sensor count=7)"}),
    [](const auto &info) { return std::string(info.param.name); });

class SensorCountTest : public ModuleTest, public ::testing::WithParamInterface<int> {};

// A count of 0 or less is still a successful bring-up, unlike a missing list. The sweep has
// nothing to visit, and the board test fails later, in the search for its type, with a different
// message from the one for failed bring-up.
TEST_P(SensorCountTest, EmptyOrNegativeListSkipsTheSweepAndCountsAsReady) {
    sim::Faults faults;
    faults.list_count_set = true;
    faults.list_count = GetParam();
    device(kivtest::small_phone(), faults);
    std::string count = std::to_string(GetParam());
    module->run("nothing");
    EXPECT_TRUE(has_line("L2 sensor_init: VORN SENSOR: start activate all sensor(sensor count=" + count + ")"));
    EXPECT_TRUE(sim::activate_calls().empty());
    kiv_stub::clear();
    EXPECT_EQ(module->run("pcba", {{"type", "acc"}}), -1);
    EXPECT_TRUE(has_line("L3 sensor_init: Sensor already initialized success, device count=" + count));
    EXPECT_TRUE(has_line("L5 sensor_enable: sensor(Acc) no find in the sensor list\n")) << dump_log();
}

INSTANTIATE_TEST_SUITE_P(Counts, SensorCountTest, ::testing::Values(0, -3));

// With no earlier run there is no remembered sensor, so stop works with type 0, shown as "ukn".
// The failed switch-off is logged, but stop still returns 0.
TEST_F(FrameTest, StopBeforeAnyStreamHandsOverNoThreadAndSwitchesTypeZero) {
    EXPECT_EQ(module->stop(), 0);
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(-1));
    EXPECT_THAT(log(), ElementsAre("L3 module_stop: module stop start for module:[Sensor]",
                                   "L3 sensor_enable: start sensor(ukn) disable",
                                   "L5 sensor_enable: Empty sensor list or invalid sensor type: 0",
                                   "L3 module_stop: module stop finished for module:[Sensor]"));
}

// The module remembers the type of the last board test, and stop uses it to switch that sensor
// off. It does so although the board test has already switched it off itself.
TEST_F(FrameTest, StopAfterBoardTestSwitchesThatSensorOffAgain) {
    module->run("pcba", {{"type", "acc"}, {"z_max_limit", "10"}, {"x_max_limit", "1"},
                         {"y_min_limit", "-1"}});
    kiv_stub::clear();
    EXPECT_EQ(module->stop(), 0);
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(-1));
    EXPECT_TRUE(has_line("L3 sensor_enable: sensor(BMI160 Accelerometer) disable success\n")) << dump_log();
}

TEST_F(FrameTest, ConcurrentRunsTakeTurns) {
    // The first call holds the lock through a one-second calibration; the second call's
    // start line may come meanwhile, but its bring-up only after the first call's finish line.
    std::thread first([&] { module->run("calibration", {{"type", "gyr"}}); });
    // Waits until the first call is inside its calibration, so that the second one starts while
    // the lock is held.
    ASSERT_TRUE(kivtest::eventually([] { return has_line("L3 do_calibration: start sensor(Gyr) calibration"); }));
    module->run("second");
    first.join();
    auto lines = log();
    // Gives a line's index, or the size of the log if the line is absent. That is why the finish
    // line's index is first checked against the size: an absent line would otherwise pass as a
    // very late one.
    auto at = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    auto second_start = at("L3 module_run: module run start for module:[Sensor], subcmd=second");
    auto first_finish = at("L3 module_run: module run finished for module:[Sensor], subcmd=calibration");
    auto ready = at("L3 sensor_init: Sensor already initialized success, device count=7");
    ASSERT_LT(first_finish, static_cast<long>(lines.size())) << dump_log();
    EXPECT_LT(second_start, first_finish) << dump_log();
    // The line before "already initialized" is the second call's first bring-up line. It has to
    // come after the first call's finish, which shows that the second call waited for the lock.
    EXPECT_GT(ready - 1, first_finish) << dump_log();
    EXPECT_EQ(lines[ready - 1], "L3 sensor_init: start sensor initial");
}

// Runs in a process where no sensor_calibrate.so can be found.
class NoCalibLibrary : public ModuleTest {};

// Failing to load the library doesn't make bring-up fail: the sensors are still swept and the run
// goes on to its command. Calibration then switches the accelerometer off, fails with -1 and
// switches it on again.
TEST_F(NoCalibLibrary, EveryBringUpSaysSoAndCalibrationFails) {
    module->run("nothing");
    EXPECT_EQ(count_lines("L5 sensor_init: VORN SENSOR: 'sensor_calibrate.so' dlopen fail"), 1) << dump_log();
    // Without deinit the next run would find the sensors ready and not try the library again.
    module->deinit();
    kiv_stub::clear();
    EXPECT_EQ(module->run("calibration", {{"type", "acc"}, {"delay", "20"}}), -1);
    std::vector<std::string> expected = {"L3 module_run: module run start for module:[Sensor], subcmd=calibration"};
    // The load failure is logged after the sweep, so its line follows the nine shared ones.
    expected = concat(expected, bring_up_lines());  // the whole bring-up again, the library load included
    expected = concat(expected, {
        "L5 sensor_init: VORN SENSOR: 'sensor_calibrate.so' dlopen fail",
        "L3 do_calibration: start sensor(Acc) calibration",
        "L2 do_calibration: sensor(Acc) data type: 0, test type: 0",
        "L3 sensor_enable: start sensor(Acc) disable",
        "L3 sensor_enable: sensor(BMI160 Accelerometer) disable success\n",
        "L3 do_calibration: sensor(Acc) calibrate fail",
        "L3 sensor_enable: start sensor(Acc) enable",
        "L3 sensor_enable: sensor(BMI160 Accelerometer) enable success\n",
        "L3 module_run: module run finished for module:[Sensor], subcmd=calibration"});
    EXPECT_THAT(log(), ElementsAreArray(expected));
    EXPECT_TRUE(sim::is_enabled(1));
}

// Runs in a process whose sensor_calibrate.so lacks the "sensorcali" symbol.
class NoCalibSymbol : public ModuleTest {};

// The library opens but the symbol lookup fails. Bring-up logs this and continues, and a later
// calibration returns -1 as it does without the library.
TEST_F(NoCalibSymbol, LibraryIsClosedAndCalibrationFails) {
    module->run("nothing");
    EXPECT_TRUE(has_line("L5 sensor_init: VORN SENSOR: symbol(sensorcali) loading fail\n")) << dump_log();
    kiv_stub::clear();
    EXPECT_EQ(module->run("calibration", {{"type", "lig"}}), -1);
    EXPECT_TRUE(has_line("L3 do_calibration: sensor(Lux) calibrate fail")) << dump_log();
}

}  // namespace
