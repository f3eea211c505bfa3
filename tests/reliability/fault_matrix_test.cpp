// Every fault of the simulated device and every calibration-library setup, crossed with each
// sub-command and with module_stop: the status, the log lines, and a return within the bound.
#include <errno.h>

#include <functional>

#include "harness.h"
#include "reliability.h"

using kivtest::dump_log;
using kivtest::has_line;
using kivtest::ModuleTest;

namespace {

// The order is shared: these values index command_names, command_bounds and the titles in
// cell_name. COMMANDS is only the array size, so a new command goes before it and also needs an
// entry in each array and in the Values list at the end.
enum Command { PCBA, KIV, CALIBRATION, UNKNOWN, STOP_ONLY, COMMANDS };
// Sent as the sub-command, except "stop", which only labels its cell. The line expected for an
// unknown command spells out "selftest" again, so the two change together.
const char *const command_names[COMMANDS] = {"pcba", "kiv", "calibration", "selftest", "stop"};
// Bounds per call, seconds: a silent board test costs three 2 s waits by design, a stream start
// 1.5 s, a calibration 1.5 s; the rest is slack for sanitizers and emulation.
const double command_bounds[COMMANDS] = {30, 15, 15, 5, 5};

// The status must match exactly. Each line is looked up by itself, so extra log lines and a
// different order pass.
struct Expect {
    int status;
    std::vector<std::string> lines;
};

// One fault or library setup with what each sub-command should then give. The helpers below fill
// it by position, so the field order matters.
struct Row {
    const char *name;
    const char *calib;  // the calibration library this row needs: good, nosym or none
    // Edits the test's own Faults and sensor list before they are handed to device(); `before`
    // runs after that.
    std::function<void(sim::Faults &, std::vector<sim::SimSensor> &)> device;
    std::function<void()> before;  // library or loader setup
    std::string bringup;           // a line every bring-up of this row writes
    // Unknown commands and a bare stop have no entry because their result is the same in every
    // row; the test body holds it.
    Expect pcba, kiv, calibration;
    const char *stream_calibration;  // outcome word in stream texts; null: no texts expected
};

const std::string kDisableFailed =
    "L5 sensor_enable: sensor(BMI160 Accelerometer) disable failed, error=Input/output error\n";
const std::string kEnableFailed =
    "L5 sensor_enable: sensor(BMI160 Accelerometer) enable failed, error=Input/output error\n";
const std::string kPcbaEnableFail = "L5 module_run_pcba: VORN SENSOR: sensor(Acc) enable fail";
const std::string kKivEnableFail = "L5 module_run_kiv: VORN SENSOR: sensor(Acc) enable fail";
// Expected when there is no list at all. With a list whose count is zero or negative, the search
// runs and finds nothing, which gives kNotListed instead.
const std::string kNoList = "L5 sensor_enable: Empty sensor list or invalid sensor type: 1";
const std::string kNotListed = "L5 sensor_enable: sensor(Acc) no find in the sensor list\n";
const std::string kNoSupport = "L3 do_calibration: sensor(Acc) no support calibrate";
// These readings lie inside the limits that params_for sets for the board test: x and y within -1
// to 1, z within 9 to 10.5.
const std::string kPass = "L3 test_event: sensor(Acc) data(x=0.10000,y=-0.20000,z=9.81000) test success";
const std::string kStreaming = "L3 module_run_kiv: run kiv finished for module:[Sensor]";
const std::string kCalibrated = "L3 do_calibration: sensor(Acc) calibrate success";
const std::string kCalibFailed = "L3 do_calibration: sensor(Acc) calibrate fail";
const std::string kAccOk =
    "L3 sensor_init: VORN SENSOR: sensor(BMI160 Accelerometer), type(1) activate success\n";

auto no_device_change = [](sim::Faults &, std::vector<sim::SimSensor> &) {};
auto nothing = [] {};

// A device without a usable sensor list: every request fails at switching on.
Row unusable(const char *name, std::function<void(sim::Faults &, std::vector<sim::SimSensor> &)> dev,
             std::function<void()> before, std::string bringup, const std::string &why) {
    // The stream also expects the calibration line, because starting one tries a calibration
    // first; it is the failed switching on that makes it return -1.
    return {name, "good", dev, before, bringup,
            {-1, {why, kPcbaEnableFail}},
            {-1, {kNoSupport, why, kKivEnableFail}},
            {-1, {kNoSupport}},
            nullptr};
}

// A device that works in the end: the fault only delays or is ignored.
Row usable(const char *name, std::function<void(sim::Faults &, std::vector<sim::SimSensor> &)> dev) {
    return {name, "good", dev, nothing, kAccOk,
            {0, {kPass}}, {0, {kCalibrated, kStreaming}}, {0, {kCalibrated}}, "success"};
}

// `outcome` is the status the calibration command must return. The stream still returns 0 whatever
// it is, and shows the result only as `word` in its texts. With outcome 3 and "not support",
// calibration returns 3 and logs a failure, while the board test passes untouched.
Row calibration_row(const char *name, const char *calib, std::function<void()> before,
                    std::string bringup, int outcome, const char *word) {
    return {name, calib, no_device_change, before, bringup,
            {0, {kPass}},
            {0, {outcome == 0 ? kCalibrated : kCalibFailed, kStreaming}},
            {outcome, {outcome == 0 ? kCalibrated : kCalibFailed}},
            word};
}

// A row's position is the test parameter and its name becomes part of the test name, so names must
// be unique and hold only letters, digits and underscores.
std::vector<Row> rows() {
    std::vector<Row> r;
    r.push_back(unusable("LookupError", no_device_change, [] { hw_stub_set_lookup_error(-ENOENT); },
                         "L5 sensor_init: VORN SENSOR: hw_get_module() call failed, "
                         "error=No such file or directory\n",
                         kNoList));
    r.push_back(unusable("OpenError", [](sim::Faults &f, auto &) { f.open_error = -EACCES; }, nothing,
                         "L5 sensor_init: VORN SENSOR: sensors_open() call failed, "
                         "error=Permission denied\n",
                         kNoList));
    r.push_back(unusable("OpenHandsBackNoDevice", [](sim::Faults &f, auto &) { f.open_no_device = true; },
                         nothing, "L5 sensor_init: VORN SENSOR: sensors_open() returned no device", kNoList));
    // The count is still 7 here, so the null list has to be noticed by itself and not through the
    // count.
    r.push_back(unusable("ListHandedBackNull", [](sim::Faults &f, auto &) { f.list_none = true; }, nothing,
                         "L5 sensor_init: VORN SENSOR: get_sensors_list() returned no list(sensor count=7)",
                         kNoList));
    // list_count_set is needed because a count of 0 alone would look the same as no override.
    r.push_back(unusable("ListCountZero",
                         [](sim::Faults &f, auto &) { f.list_count_set = true; f.list_count = 0; },
                         nothing, "L2 sensor_init: VORN SENSOR: start activate all sensor(sensor count=0)",
                         kNotListed));
    r.push_back(unusable("ListCountNegative",
                         [](sim::Faults &f, auto &) { f.list_count_set = true; f.list_count = -2; },
                         nothing, "L2 sensor_init: VORN SENSOR: start activate all sensor(sensor count=-2)",
                         kNotListed));
    // Written out in full because the commands disagree: the stream returns the device's own
    // error, -EIO, while the board test and calibration return -1. activate_errno is a positive
    // errno, unlike the negative codes in the other rows.
    r.push_back({"ActivateFails",
                 "good",
                 [](sim::Faults &f, auto &) { f.activate_fail_handle = 1; f.activate_errno = EIO; },
                 nothing,
                 "L5 sensor_init: VORN SENSOR: sensor(BMI160 Accelerometer) activate failed, "
                 "error=Input/output error\n",
                 {-1, {kEnableFailed, kPcbaEnableFail}},
                 {-EIO, {kDisableFailed, kEnableFailed, kKivEnableFail}},
                 {-1, {kDisableFailed, kEnableFailed}},
                 nullptr});
    r.push_back(usable("SetDelayFails", [](sim::Faults &f, auto &) { f.set_delay_error = -EINVAL; }));
    r.push_back(usable("PollReturnsZero", [](sim::Faults &f, auto &) {
        f.poll_fail_times = 40;
        f.poll_fail_result = 0;
    }));
    r.push_back(usable("PollReturnsError", [](sim::Faults &f, auto &) {
        f.poll_fail_times = 40;
        f.poll_fail_result = -EIO;
    }));
    r.push_back(usable("ForeignEventsInterleaved", [](sim::Faults &f, auto &) {
        f.foreign_type = 4;  // a gyroscope reading the accelerometer test must pass over
        f.foreign_every = 1;
    }));
    // The largest 32-bit signed value: an event type far outside any table indexed by type.
    r.push_back(usable("OddForeignType", [](sim::Faults &f, auto &) {
        f.foreign_type = 0x7fffffff;
        f.foreign_every = 2;
    }));
    // Relies on the accelerometer being first in small_phone(). Switching on, calibration and the
    // stream start still succeed; only the readings are absent.
    Row silent = usable("SilentSensor", [](sim::Faults &, auto &sensors) { sensors[0].silent = true; });
    silent.pcba = {-1, {"L5 module_run_pcba: VORN SENSOR: sensor(Acc) no data received",
                        "L3 module_run_pcba: run pcba finished for module:[Sensor]"}};
    // The stream starts with status 0 but delivers no texts, so waiting for three of them would
    // fail.
    silent.stream_calibration = nullptr;
    r.push_back(silent);

    r.push_back(calibration_row("CalibrationSucceeds", "good", nothing, kAccOk, 0, "success"));
    r.push_back(calibration_row("CalibrationNotSupported", "good", [] { kivtest::calib_set_outcome(1, 3); },
                                kAccOk, 3, "not support"));
    r.push_back(calibration_row("CalibrationFails", "good", [] { kivtest::calib_set_outcome(1, -7); },
                                kAccOk, -7, "failed"));
    // The library loads and the bring-up line is the usual one; the null methods show only once a
    // calibration is asked for.
    Row null_methods = calibration_row("CalibrationMethodsNull", "good",
                                       [] { kivtest::calib_set_methods_null(true); }, kAccOk, -1, "failed");
    r.push_back(null_methods);
    r.push_back(calibration_row("CalibrationSymbolMissing", "nosym", nothing,
                                "L5 sensor_init: VORN SENSOR: symbol(sensorcali) loading fail\n", -1,
                                "failed"));
    r.push_back(calibration_row("CalibrationLibraryMissing", "none", nothing,
                                "L5 sensor_init: VORN SENSOR: 'sensor_calibrate.so' dlopen fail", -1,
                                "failed"));
    return r;
}

// Built once, on the first call, so indices and references stay valid for the whole run. The rows
// copy the strings above, which must be initialised by then.
const std::vector<Row> &all_rows() {
    static const std::vector<Row> table = rows();
    return table;
}

kiv_params_t params_for(Command c) {
    switch (c) {
    case PCBA:
        return {{"type", "acc"},       {"module", "line-9"},   {"delay", "0"},
                {"x_min_limit", "-1"}, {"x_max_limit", "1"},   {"y_min_limit", "-1"},
                {"y_max_limit", "1"},  {"z_min_limit", "9"},   {"z_max_limit", "10.5"}};
    case KIV:
        return {{"type", "acc"}, {"module", "line-9"}, {"delay", "5"}};
    case CALIBRATION:
        return {{"type", "acc"}, {"delay", "5"}};
    default:
        return {};
    }
}

class FaultMatrix : public ModuleTest, public ::testing::WithParamInterface<std::tuple<size_t, Command>> {};

// Sets up the row's fault, sends one sub-command (none for STOP_ONLY), checks status and log, then
// stops the module and checks what is left. Rows for another calibration library are skipped, so
// full coverage takes one run per library variant.
TEST_P(FaultMatrix, StatusLinesAndBound) {
    const Row &row = all_rows()[std::get<0>(GetParam())];
    Command command = std::get<1>(GetParam());
    if (kivtest::calibration_variant() != row.calib) GTEST_SKIP() << "needs KIV_TEST_CALIB=" << row.calib;

    sim::Faults faults;
    std::vector<sim::SimSensor> sensors = kivtest::small_phone();
    row.device(faults, sensors);
    device(sensors, faults);
    // Has to come before the first request, since that request triggers the bring-up these
    // settings are meant to disturb.
    row.before();

    const char *name = command_names[command];
    if (command != STOP_ONLY) {
        kiv_params_t params = params_for(command);
        // An overrun ends the whole process with exit code 70, so the cells after it do not run.
        int status = reltest::within(command_bounds[command], name,
                                     [&] { return module->run_with(name, params); });
        const Expect *expect = nullptr;
        if (command == PCBA) expect = &row.pcba;
        if (command == KIV) expect = &row.kiv;
        if (command == CALIBRATION) expect = &row.calibration;
        // Declared outside the if because `expect` may point to it until the checks below are
        // done.
        Expect unknown = {-1, {"L5 module_run: Received invalid command: selftest"}};
        if (command == UNKNOWN) expect = &unknown;

        EXPECT_EQ(status, expect->status) << dump_log();
        EXPECT_TRUE(has_line(row.bringup)) << row.bringup << "\n" << dump_log();
        for (const auto &line : expect->lines) EXPECT_TRUE(has_line(line)) << line << "\n" << dump_log();
        // Expected after failed and unknown commands too, not only after successful ones.
        EXPECT_TRUE(has_line("L3 module_run: module run finished for module:[Sensor], subcmd=" +
                             std::string(name)));
        // The stream is still running here, so the number of texts is open: at least three are
        // awaited and each one recorded is compared in full.
        if (command == KIV && status == 0 && row.stream_calibration != nullptr) {
            ASSERT_TRUE(kivtest::eventually([] { return kiv_stub::counters().results >= 3; }));
            for (const auto &r : kivtest::results()) {
                EXPECT_EQ(r.text, std::string("Acc\nx = 0.10000\ny = -0.20000\nz = 9.81000\n"
                                              "calibration result = ") +
                                      row.stream_calibration + " \n");
            }
        }
        if (command == PCBA && status == 0) {
            ASSERT_EQ(kivtest::results().size(), 1u);
            EXPECT_EQ(kivtest::results()[0].text.substr(0, 4), "Acc\n");
        }
    }

    bool streaming = command == KIV && row.kiv.status == 0;
    // Read before stop(), while the stream is still up. Without a stream, -1 is the id expected in
    // the last kill request, so stop() must make that request even when no worker was started.
    long worker = streaming ? static_cast<long>(module->kiv()->worker_thread) : -1;
    int stopped = reltest::within(command_bounds[STOP_ONLY], "module_stop", [&] { return module->stop(); });
    EXPECT_EQ(stopped, 0);
    EXPECT_TRUE(has_line("L3 module_stop: module stop finished for module:[Sensor]")) << dump_log();
    auto ids = kiv_stub::kill_thread_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), worker);
    if (command == STOP_ONLY) {
        // With no request before it, stop() is expected to try switching off type 0 against an
        // empty list, log this, and still return 0.
        EXPECT_TRUE(has_line("L5 sensor_enable: Empty sensor list or invalid sensor type: 0")) << dump_log();
    }
    // Switched off at the end, unless the device refused every switching of it.
    if (row.kiv.status == 0 || command != KIV) {
        // Handle 1 is the accelerometer. The stream cells of the unusable rows skip this check as
        // well, since their expected status is -1; their other cells still make it.
        EXPECT_FALSE(sim::is_enabled(1));
    }
}

// Gives names such as OpenError_Pcba, which can be used to filter for a single cell.
std::string cell_name(const ::testing::TestParamInfo<std::tuple<size_t, Command>> &info) {
    static const char *const titles[COMMANDS] = {"Pcba", "Kiv", "Calibration", "Unknown", "StopOnly"};
    return std::string(all_rows()[std::get<0>(info.param)].name) + "_" + titles[std::get<1>(info.param)];
}

// 19 rows by 5 commands make 95 cells. The "good" library runs 85 of them; "nosym" and "none" run
// 5 each.
INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix,
                         ::testing::Combine(::testing::Range<size_t>(0, all_rows().size()),
                                            ::testing::Values(PCBA, KIV, CALIBRATION, UNKNOWN, STOP_ONLY)),
                         cell_name);

}  // namespace
