// kivhost run: single board tests, calibrations and streams on the simulated phones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kivhost_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs kivhost with whole command lines and judges it from outside, by exit code, printed text
// and, for some streams, elapsed time. Tests that need a phone of their own first write a TOML
// profile, sometimes with a CSV of samples, and hand the path that write() returns to --device.
// The exit code and the module's "status:" line are separate verdicts: a stream can print "status:
// 0" and still exit 1 because its readings were judged bad. Figures are found by the label in
// front of them, so the wording of the output is part of what is tested.
class KivhostProfile : public KivhostFiles {};

TEST(KivhostRun, BoardTestOfTheDefaultPhonePasses) {
    Outcome o = run_kivhost(with({"run", "pcba"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "[3] module_run: module run start for module:[Sensor], subcmd=pcba"));
    EXPECT_TRUE(contains(o.out, "result pcba: Acc: x = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

TEST(KivhostRun, LogLevelFiltersLines) {
    Outcome o = run_kivhost(with({"run", "pcba", "--log-level", "5"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 0);
    // Level 5 drops the lines tagged [2] and [3], but the result line carries no such tag and has
    // to survive the filter.
    EXPECT_FALSE(contains(o.out, "[3] ")) << o.out;
    EXPECT_FALSE(contains(o.out, "[2] ")) << o.out;
    EXPECT_TRUE(contains(o.out, "result pcba: Acc")) << o.out;
}

TEST(KivhostRun, AccelerometerOffsetFailsItsBoardTest) {
    Outcome o = run_kivhost(with({"run", "pcba", "--device", kSource + "/profiles/accel-offset.toml"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 1);
    // Accepts 11.61 to 12.01, so the default phone's 9.81 would not pass here: the failure has to
    // come with the shifted reading, not from some other error.
    EXPECT_NEAR(number_after(o.out, "z = "), 11.81, 0.2) << o.out;
    EXPECT_TRUE(contains(o.out, "status: -1"));
}

// What the module itself refuses, passed on raw, comes back as its own log line and status.
TEST(KivhostRun, ModuleRefusalsShowTheModulesLine) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"run", "pcbx"}, "[5] module_run: Received invalid command: pcbx"},
        {{"run", "pcba", "type=xyz"}, "[5] get_sensor_type: invalid device name: xyz"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost(with(c.args, {"--allow-unknown-params"}));
        EXPECT_EQ(o.exit_code, 1) << c.line;
        // Both cases end with exit code 1 and status -1, so this line is what tells one refusal
        // from the other.
        EXPECT_TRUE(contains(o.out, c.line)) << o.out;
        EXPECT_TRUE(contains(o.out, "status: -1")) << o.out;
    }
}

TEST_F(KivhostProfile, CalibrationLibraryChoiceAndOutcomes) {
    // An outcome of 3 is neither success nor the -1 of the library failures, so it shows that the
    // calibration's own value reaches the status line.
    std::string light3 = write("light3.toml",
                               "[[sensor]]\nname = \"Light\"\ntype = 5\n"
                               "[calibration]\n[calibration.outcome]\nlight = 3\n");
    struct Case {
        std::vector<std::string> args;
        std::string status;
        std::string line;  // expected in the output, if not empty
    };
    const Case cases[] = {
        {{"run", "calibration", "type=acc"}, "status: 0", "calibrate success"},
        {{"run", "calibration", "type=acc", "--calibration", "none"}, "status: -1",
         "'sensor_calibrate.so' dlopen fail"},
        {{"run", "calibration", "type=acc", "--calibration", "nosym"}, "status: -1",
         "symbol(sensorcali) loading fail"},
        {{"run", "calibration", "type=lig", "--device", light3}, "status: 3", "calibrate fail"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost(c.args);
        EXPECT_TRUE(contains(o.out, c.status)) << c.status << "\n" << o.out << o.err;
        // The exit code does not repeat the status: -1 and 3 both become 1, and status 0 alone
        // gives 0.
        EXPECT_EQ(o.exit_code, c.status == "status: 0" ? 0 : 1);
        EXPECT_TRUE(contains(o.out, c.line)) << c.line << "\n" << o.out;
    }
}

TEST_F(KivhostProfile, ReplayedSamplesComeFromACsvBesideTheProfile) {
    // With limits of 100 to 102, the first row passes and the second, 99.0, would fail. The test
    // therefore holds only if the first row is the one judged, which the printed 101.50000
    // confirms.
    write("samples.csv", "pressure\n101.5\n99.0\n");
    std::string profile = write("baro.toml",
                                "[[sensor]]\nname = \"Baro\"\ntype = 6\n"
                                "signal = { kind = \"replay\", file = \"samples.csv\" }\n");
    Outcome o = run_kivhost({"run", "pcba", "type=bar", "min_limit=100", "max_limit=102",
                             "--device", profile, "--log-level", "5"});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "result pcba: Bar: value = 101.50000")) << o.out;
}

TEST_F(KivhostProfile, LookupFaultFailsTheBringUp) {
    // The fault is a negated errno: -2 is -ENOENT, whose text the module's log line below ends
    // with.
    std::string profile = write("nohal.toml", one_accelerometer("{ value = [0, 0, 9.8] }") +
                                                  "[faults]\nlookup_error = -2\n");
    Outcome o = run_kivhost(with({"run", "pcba", "--device", profile}, kAccLimits));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_TRUE(contains(o.out, "VORN SENSOR: hw_get_module() call failed, error=No such file or directory"))
        << o.out;
}

// The phone's own HAL: a 1.4 device that takes periods through batch only, with meta-data,
// additional-info frames and a sensor another client keeps on between the readings.
TEST_F(KivhostProfile, BatchOnlyDeviceWithABusyStreamPassesAsTheDefaultPhone) {
    // In TOML, top-level keys must come before the first table header, so hal_version and
    // set_delay are placed ahead of the sensor. Put after it, they would become keys of that
    // sensor.
    std::string profile = write("android8.toml",
                                "hal_version = \"1.4\"\nset_delay = false\n" +
                                one_accelerometer("{ value = [0, 0, 9.8], noise = 0.02 }") +
                                "[[sensor]]\nname = \"Mag\"\nhandle = 2\ntype = \"magnetic_field\"\nkept_on = true\n"
                                "[stream]\nmeta_every = 1\ninfo_every = 2\n");
    Outcome board = run_kivhost(with({"run", "pcba", "--device", profile}, kAccLimits));
    EXPECT_EQ(board.exit_code, 0) << board.out << board.err;
    EXPECT_TRUE(contains(board.out, "result pcba: Acc: x = ")) << board.out;
    // The extra meta-data and additional-info events have to be skipped and not taken for readings
    // of a sensor nobody knows.
    EXPECT_FALSE(contains(board.out, "unknown sensor type")) << board.out;
    Outcome stream = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1", "--device", profile});
    EXPECT_EQ(stream.exit_code, 0) << stream.out << stream.err;
    // The magnetometer stays on throughout and shares the stream, so its events have to be
    // filtered out of a run that asked for acc.
    EXPECT_FALSE(contains(stream.out, "from sensor(Mag)")) << stream.out;
    EXPECT_GT(number_after(stream.out, "rate: "), 20.0) << stream.out;

    Outcome listed = run_kivhost({"sensors", "--device", profile});
    // The newlines at both ends pin the whole line: setDelay must stand after "null:" and nowhere
    // among the usable entries.
    EXPECT_TRUE(contains(listed.out, "\npoll device 1.4 (sensors_poll_device_1): activate, poll, batch, flush, "
                                     "inject_sensor_data; null: setDelay\n"))
        << listed.out;
    // One profile covers both forms of the count, "1 reading" and "2 readings".
    EXPECT_TRUE(contains(listed.out, "\nstream: a flush-complete meta-data event after every 1 reading; an "
                                     "additional-info frame after every 2 readings\n"))
        << listed.out;
    EXPECT_TRUE(contains(listed.out, ", kept on by another client")) << listed.out;
    Outcome info = run_kivhost({"info", "--device", profile});
    EXPECT_TRUE(contains(info.out, "sensors HAL of " + profile + ": poll device 1.4")) << info.out;
}

TEST_F(KivhostProfile, NullEntriesOfTheDeviceFailWithTheirLines) {
    std::string no_activate = write("noactivate.toml", one_accelerometer("{ value = [0, 0, 9.8] }") +
                                                           "[faults]\nactivate_null = true\n");
    Outcome o = run_kivhost(with({"run", "pcba", "--device", no_activate}, kAccLimits));
    EXPECT_EQ(o.exit_code, 1);
    // A null activate surfaces at the enable step with the text of EINVAL. The null poll further
    // down is noticed later, as a sensor that delivers no data.
    EXPECT_TRUE(contains(o.out, "sensor(Accel) enable failed, error=Invalid argument")) << o.out;
    // hal_version goes before the sensor's table because it is a top-level key, while [faults]
    // opens a table of its own and can follow.
    std::string legacy = write("legacy.toml", "hal_version = \"0.1\"\n" + one_accelerometer("{ value = [0, 0, 9.8] }") +
                                                  "[faults]\npoll_null = true\n");
    Outcome listed = run_kivhost({"sensors", "--device", legacy});
    EXPECT_TRUE(contains(listed.out, "\npoll device 0.1 (sensors_poll_device_t): activate, setDelay; null: poll\n"))
        << listed.out;
    Outcome none = run_kivhost(with({"run", "pcba", "--device", legacy}, kAccLimits));
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(contains(none.out, "VORN SENSOR: sensor(Acc) no data received")) << none.out;
}

TEST(KivhostStream, ReportsRateNearRequestedAndStopsOnTime) {
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "2"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    double rate = number_after(o.out, "rate: ");
    // delay=20 is a period in milliseconds, so 1000 / 20 = 50 Hz is requested and the measured
    // rate may be 15 Hz off either way.
    EXPECT_GT(rate, 35.0) << o.out;
    EXPECT_LT(rate, 65.0) << o.out;
    EXPECT_TRUE(contains(o.out, "50.0 Hz requested (delay 20 ms)")) << o.out;
    EXPECT_TRUE(contains(o.out, "largest gap: ")) << o.out;
    // The "mean " and "sd " labels are not unique to z, so the search for them starts at the z
    // line. The assertion has to stop the test here, because substr() throws when given npos.
    size_t z = o.out.find("\n  z: mean ");
    ASSERT_NE(z, std::string::npos) << o.out;
    EXPECT_NEAR(number_after(o.out.substr(z), "mean "), 9.81, 0.05);  // the phone's 9.81 ± 0.02
    EXPECT_NEAR(number_after(o.out.substr(z), "sd "), 0.02, 0.01);
    EXPECT_GT(number_after(o.out, "stream of Acc: "), 50);
    EXPECT_TRUE(contains(o.out, "[3] module_stop: module stop finished for module:[Sensor]"));
    // Calibration and the module's one-second pause come before the two seconds of streaming.
    EXPECT_GE(o.seconds, 2.0);
    EXPECT_LT(o.seconds, 10.0);
}

TEST(KivhostStream, CtrlCEndsTheStreamCleanly) {
    // The predicate holds the SIGINT back until the fifth reading is printed, so the stream is
    // certainly running when the signal arrives.
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20"}, 15,
                            [](const std::string &out) { return contains(out, "reading 5:"); });
    // Exit code 0 means the signal was handled: the process stopped the module and printed its
    // summary, as the checks below confirm, and was not killed by it.
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_LT(o.seconds, 5.0);  // from SIGINT to exit
    EXPECT_TRUE(contains(o.out, "stream of Acc: ")) << o.out;
    EXPECT_TRUE(contains(o.out, "module stop finished")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

TEST_F(KivhostProfile, StuckSensorFailsTheStream) {
    // No noise is given, so each sample is identical and the standard deviation comes out as
    // exactly zero.
    std::string profile = write("still.toml", one_accelerometer("{ value = [0.1, 0.2, 9.7] }"));
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q",
                             "--device", profile});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_TRUE(contains(o.out, "warning: Acc looks stuck")) << o.out;
    EXPECT_TRUE(contains(o.out, "stream: FAIL: sensor stuck: all ")) << o.out;
    // The module itself ended well, so the exit code of 1 comes from the judgement of the stream
    // alone.
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
    EXPECT_TRUE(contains(o.out, "x: mean 0.10000, sd 0.00000")) << o.out;
}


TEST(KivhostStream, TerminalShowsOneUpdatingLine) {
    TerminalRun run = run_on_terminal({"run", "kiv", "type=acc", "delay=20", "--seconds", "0.5", "--log-level", "5"});
    // This is a raw wait status, and WEXITSTATUS means something only once WIFEXITED has shown a
    // normal exit.
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    // The carriage return and the erase-line sequence make each update overwrite the one before.
    // The numbered "reading N:" lines, which the Ctrl-C test waits for, must not appear on a
    // terminal.
    EXPECT_TRUE(contains(run.out, "\r\033[KAcc: x = ")) << run.out;
    EXPECT_FALSE(contains(run.out, "reading 1:")) << run.out;
    EXPECT_TRUE(contains(run.out, "stream of Acc: ")) << run.out;
}

TEST_F(KivhostProfile, SlowStreamFailsByDefault) {
    // The sensor samples at most every 100 ms, so the HAL clamps the 20 ms asked for: 10 Hz
    // against the 45 Hz that 90 % of 50 Hz allows.
    std::string profile = write("slow.toml", one_accelerometer("{ value = [0.0, 0.0, 9.8], noise = 0.02 }") +
                                                 "min_delay_us = 100000\n");
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1", "-q", "--device", profile});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, " outside [45.00000, 110.00000] Hz")) << o.out;
    EXPECT_TRUE(contains(o.out, "stream: FAIL: rate = ")) << o.out;
}

TEST(KivhostStream, SlowStreamFailsByItsLimits) {
    // At about 50 Hz only the 80 Hz floor is missed; a gap limit of 100 ms against a 20 ms period
    // and a z deviation between 0 and 1 are easily met. All three still have to be listed as
    // judged.
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1", "-q", "--min-rate-hz", "80",
                             "--max-gap-ms", "100", "--sd", "z=0,1"});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "judged: rate = ")) << o.out;
    // With only a minimum given, the message names a floor. The default judgement in the test
    // above reports a range, with an upper bound of 110 Hz.
    EXPECT_TRUE(contains(o.out, " below 80.00000 Hz\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "judged: largest_gap = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "judged: z.sd = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "stream: FAIL: rate = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
}

TEST(KivhostRun, UnknownParametersPassWhenAllowed) {
    // Exit code 0 shows that the two extra parameters neither stop the run nor disturb the
    // calibration they accompany.
    Outcome o = run_kivhost({"run", "calibration", "type=acc", "module=x", "vendor_mode=3", "--allow-unknown-params",
                             "--log-level", "5"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
}

// A reader that takes nothing for twice the stream's length: the stream still ends on time
// and every reading is counted, while the lines it could not take are dropped and said so.
TEST(KivhostStream, SlowStdoutNeitherStretchesNorLosesTheStream) {
    // A pipeline normally returns the status of its last command, here the reader. PIPESTATUS, a
    // bash array, brings back the status of kivhost itself.
    Outcome o = run_shell("'" + kKivhost + "' run kiv type=mag delay=0 --seconds 1.5 | (sleep 3; cat); "
                          "exit ${PIPESTATUS[0]}");
    // Prints at most the last 2000 characters on failure. The size is tested first because the
    // unsigned subtraction would wrap on shorter output.
    EXPECT_EQ(o.exit_code, 0) << o.out.substr(o.out.size() > 2000 ? o.out.size() - 2000 : 0);
    // Leaves 0.1 s over the 1.5 s asked for, so a stream held up by the sleeping reader would
    // fail.
    EXPECT_LT(number_after(o.out, "readings in "), 1.6);
    EXPECT_GT(number_after(o.out, "stream of Mag: "), 1000);
    EXPECT_TRUE(contains(o.out, "readings not shown)"));
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

// No "delay": the module reports readings before module_run returns; they count, and none is
// shown as a stray result line.
TEST(KivhostStream, ReadingsBeforeModuleRunReturnsBelongToTheStream) {
    // How many readings arrive before module_run returns depends on timing, so the run is
    // repeated.
    for (int run = 0; run < 3; ++run) {
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "--seconds", "0.2", "-q"});
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        EXPECT_FALSE(contains(o.out, "result kiv:")) << o.out.substr(0, 400);
        // More than 100 readings in 0.2 s means over 500 per second.
        EXPECT_GT(number_after(o.out, "stream of Acc: "), 100) << o.out;
    }
}

TEST_F(KivhostProfile, StreamWithoutAReadingFails) {
    // The sensor is present and can be enabled, but silent keeps it from delivering any reading.
    std::string dead = write("dead.toml", "[[sensor]]\nname = \"Accel\"\nhandle = 1\ntype = 1\nsilent = true\n");
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q", "--device", dead});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "warning: no reading arrived")) << o.out;
    // The module sees nothing wrong with an empty stream, so the failure has to come from
    // kivhost's own verdict.
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
}

TEST_F(KivhostProfile, SensorStuckAtNaNIsWarnedAbout) {
    write("nan.csv", "x,y,z\nnan,nan,nan\n");
    std::string profile = write("nan.toml", one_accelerometer("{ kind = \"replay\", file = \"nan.csv\" }"));
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q", "--device", profile});
    EXPECT_TRUE(contains(o.out, "readings held a value that is not a finite number")) << o.out;
    // NaN compares unequal even to itself, so a plain equality test between readings would never
    // find this sensor stuck.
    EXPECT_TRUE(contains(o.out, "warning: Acc looks stuck: all ")) << o.out;
    // With no finite sample on the axis there is nothing to average, and the summary says so where
    // it would print a mean.
    EXPECT_TRUE(contains(o.out, "x: no finite value")) << o.out;
}

}  // namespace
