// kivhost run as a process, the way a user runs it: single tests, streams, plans with their
// reports, and the refusals of bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "temp_files.h"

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

using Clock = std::chrono::steady_clock;

// The two macros have to expand to string literals, since the path is joined to the first of them
// at compile time.
const std::string kKivhost = KIV_BIN_DIR "/kivhost";
const std::string kSource = KIV_SOURCE_DIR;

// What one finished process left behind. A death by signal leaves exit_code at -1, so a test that
// expects 130 also checks that the process caught the signal and exited by itself.
struct Outcome {
    int exit_code = -1;  // -1: killed or did not exit
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs kivhost with these arguments. `watch` sees stdout as it grows and may return true once
// to have `signals` sent, `spacing` seconds apart. A run that outlives `limit` seconds is
// killed and fails the test.
// A data folder of the tests' own (XDG_DATA_HOME), so that no kivhost run reaches the results
// database in a home folder; removed when the tests end.
const std::string &test_data_home() {
    // One folder serves the whole program here, made at the first call; the tests of this file
    // share it, and so anything kivhost stores under it.
    static const std::string dir = [] {
        char pattern[] = "/tmp/kiv-test-data-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        return std::string(pattern);
    }();
    // The static makes the registration happen once however often the function is called. The
    // handler is registered after dir is complete, so dir is still alive when it runs at exit.
    static const int removed = std::atexit([] { std::system(("rm -rf '" + test_data_home() + "'").c_str()); });
    (void)removed;
    return dir;
}

// Forks, points the child's stdout and stderr at two pipes and reads both until they end. Reading
// them together matters: a child that filled one pipe while the parent waited on the other would
// block, and neither would go on.
Outcome run_command(const std::vector<std::string> &command, double limit = 60,
                    const std::function<bool(const std::string &)> &watch = {},
                    const std::vector<int> &signals = {SIGINT}, double spacing = 0.1) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
    auto start = Clock::now();
    // The folder is created before the fork, so that parent and child agree on one. Created in the
    // child first, it would be unknown to the parent and not be the one used next.
    const std::string &data_home = test_data_home();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char *> argv;
        for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // 127 is what a shell reports for a command it cannot run. _exit leaves without the exit
        // handlers, one of which would remove the data folder the parent still needs.
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    bool interrupted = false, open_out = true, open_err = true;
    while (open_out || open_err) {
        // Worked out afresh in each round, so that steady output cannot push the end beyond the
        // limit.
        double left = limit - std::chrono::duration<double>(Clock::now() - start).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "kivhost did not finish within " << limit << " s";
            break;
        }
        // Entries for ended streams become -1, which poll passes over. The loop goes on while
        // either pipe is open, as a program may close one of them long before it exits.
        pollfd fds[2] = {{open_out ? out_pipe[0] : -1, POLLIN, 0}, {open_err ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Data left in a pipe can arrive together with POLLHUP, so the branch reads first and
            // takes only a read of 0 or less as the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? open_out : open_err) = false;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buffer, static_cast<size_t>(n));
        }
        // The condition is tried after each wake until it first holds; interrupted keeps the
        // signals from being sent again while the output goes on matching.
        if (watch && !interrupted && watch(o.out)) {
            for (size_t i = 0; i < signals.size(); ++i) {
                if (i) usleep(static_cast<useconds_t>(spacing * 1e6));
                kill(pid, signals[i]);
            }
            interrupted = true;
            start = Clock::now();  // from here on `limit` bounds the shutdown
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    // Also collects a child killed for overrunning the limit, so that no zombie stays; its
    // exit_code then remains -1.
    waitpid(pid, &status, 0);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    return o;
}

// Either option means that the test has chosen for itself. They are compared as whole arguments.
const std::string kDbOptions[] = {"--db", "--no-db"};

Outcome run_kivhost(const std::vector<std::string> &args, double limit = 60,
                    const std::function<bool(const std::string &)> &watch = {},
                    const std::vector<int> &signals = {SIGINT}, double spacing = 0.1) {
    std::vector<std::string> command{kKivhost};
    command.insert(command.end(), args.begin(), args.end());
    // These plans are no line's history: they go to no results database unless a test names one.
    bool chooses_db = std::find_first_of(args.begin(), args.end(), std::begin(kDbOptions), std::end(kDbOptions)) != args.end();
    // Applies to "plan" as the first argument only; the other commands are passed on unchanged. A
    // test that wants a database gives --db and keeps it.
    if (!args.empty() && args[0] == "plan" && !chooses_db) command.push_back("--no-db");
    return run_command(command, limit, watch, signals, spacing);
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Files for one test in a directory of its own.
class KivhostFiles : public TempFiles {};

// These groups add nothing to the fixture; they let a test run select a subject by its suite name.
class KivhostProfile : public KivhostFiles {};
class KivhostPlan : public KivhostFiles {};
class KivhostBadInput : public KivhostFiles {};

// A profile of one accelerometer; `signal` is the inline table of its signal.
std::string one_accelerometer(const std::string &signal) {
    return "[[sensor]]\nname = \"Accel\"\nhandle = 1\ntype = \"accelerometer\"\nsignal = " +
           signal + "\n";
}

// Searches for the first occurrence of the label, so a caller who wants a later one has to cut the
// text first, as the stream test does for its z axis.
double number_after(const std::string &text, const std::string &label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + label.size());
}

// The default phone reads about 9.81 on z and close to 0 on x and y, well inside these windows.
// delay is given too, so that board tests do not depend on the module's own choice.
const std::vector<std::string> kAccLimits = {"type=acc",          "delay=20",
                                             "x_min_limit=-0.5",  "x_max_limit=0.5",
                                             "y_min_limit=-0.5",  "y_max_limit=0.5",
                                             "z_min_limit=9.3",   "z_max_limit=10.3"};

// The first list is taken by value and extended, so constants such as kAccLimits stay unchanged
// and a braced list can be given directly.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(KivhostInfo, PrintsTheDescriptor) {
    Outcome o = run_kivhost({"info"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "name:     Sensor")) << o.out;
    EXPECT_TRUE(contains(o.out, "version:  1")) << o.out;
    EXPECT_TRUE(contains(o.out, "extra sub-commands: calibration")) << o.out;
}

// No --device, so the built-in phone answers. The module's log line, its result text and its
// status are all expected on stdout, in the forms that later tests filter or compare.
TEST(KivhostRun, BoardTestOfTheDefaultPhonePasses) {
    Outcome o = run_kivhost(with({"run", "pcba"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "[3] module_run: module run start for module:[Sensor], subcmd=pcba"));
    EXPECT_TRUE(contains(o.out, "result pcba: Acc: x = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

// Levels 2 and 3 disappear at --log-level 5, while the result line stays: the level filters the
// module's log and not its results.
TEST(KivhostRun, LogLevelFiltersLines) {
    Outcome o = run_kivhost(with({"run", "pcba", "--log-level", "5"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_FALSE(contains(o.out, "[3] ")) << o.out;
    EXPECT_FALSE(contains(o.out, "[2] ")) << o.out;
    EXPECT_TRUE(contains(o.out, "result pcba: Acc")) << o.out;
}

TEST(KivhostRun, AccelerometerOffsetFailsItsBoardTest) {
    Outcome o = run_kivhost(with({"run", "pcba", "--device", kSource + "/profiles/accel-offset.toml"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 1);
    // The profile's z is 2 above the 9.81 of the default phone. 11.81 is over the limit of 10.3,
    // hence status -1 and exit code 1.
    EXPECT_NEAR(number_after(o.out, "z = "), 11.81, 0.2) << o.out;
    EXPECT_TRUE(contains(o.out, "status: -1"));
}

// What the module itself refuses comes back as its own log line and status.
TEST(KivhostRun, ModuleRefusalsShowTheModulesLine) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The key "type" is known to kivhost, so the odd value passes it and is refused by the module.
    // That makes the run a failed one with exit code 1; input that kivhost refuses itself gives 2.
    const Case cases[] = {
        {{"run", "pcbx"}, "[5] module_run: Received invalid command: pcbx"},
        {{"run", "pcba", "type=xyz"}, "[5] get_sensor_type: invalid device name: xyz"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost(c.args);
        EXPECT_EQ(o.exit_code, 1) << c.line;
        EXPECT_TRUE(contains(o.out, c.line)) << o.out;
        EXPECT_TRUE(contains(o.out, "status: -1")) << o.out;
    }
}

TEST_F(KivhostProfile, CalibrationLibraryChoiceAndOutcomes) {
    // The light sensor's calibration is set to answer 3, which tells a status handed through
    // unchanged from one reduced to -1.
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
        // Whatever the module's status is, the exit code is just 0 or 1: status 3 gives 1, not 3.
        EXPECT_EQ(o.exit_code, c.status == "status: 0" ? 0 : 1);
        EXPECT_TRUE(contains(o.out, c.line)) << c.line << "\n" << o.out;
    }
}

TEST_F(KivhostProfile, ReplayedSamplesComeFromACsvBesideTheProfile) {
    // The first line is a header. 101.5 lies within the limits of 100 and 102 and 99.0 does not,
    // so the pass shows that the replay begins with the first sample.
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
    std::string profile = write("nohal.toml", one_accelerometer("{ value = [0, 0, 9.8] }") +
                                                  "[faults]\nlookup_error = -2\n");
    Outcome o = run_kivhost(with({"run", "pcba", "--device", profile}, kAccLimits));
    EXPECT_EQ(o.exit_code, 1);
    // The fault of -2 is a negated errno, and 2 is ENOENT on Linux, whose text the module's line
    // must hold.
    EXPECT_TRUE(contains(o.out, "VORN SENSOR: hw_get_module() call failed, error=No such file or directory"))
        << o.out;
}

TEST(KivhostStream, ReportsRateNearRequestedAndStopsOnTime) {
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "2"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    double rate = number_after(o.out, "rate: ");
    // A delay of 20 ms asks for 50 Hz. The window is wide on purpose, since a loaded machine
    // delays readings; the narrower checks are on the values below.
    EXPECT_GT(rate, 35.0) << o.out;
    EXPECT_LT(rate, 65.0) << o.out;
    EXPECT_TRUE(contains(o.out, "50.0 Hz requested (delay 20 ms)")) << o.out;
    EXPECT_TRUE(contains(o.out, "largest gap: ")) << o.out;
    // "mean " and "sd " occur once per axis, so the text is cut at the z line before the numbers
    // are taken; otherwise x would be measured.
    size_t z = o.out.find("\n  z: mean ");
    ASSERT_NE(z, std::string::npos) << o.out;
    EXPECT_NEAR(number_after(o.out.substr(z), "mean "), 9.81, 0.05);  // the phone's 9.81 ± 0.02
    EXPECT_NEAR(number_after(o.out.substr(z), "sd "), 0.02, 0.01);
    // Two seconds at 50 Hz bring about 100 readings; half of that is asked for.
    EXPECT_GT(number_after(o.out, "stream of Acc: "), 50);
    EXPECT_TRUE(contains(o.out, "[3] module_stop: module stop finished for module:[Sensor]"));
    // Calibration and the module's one-second pause come before the two seconds of streaming.
    EXPECT_GE(o.seconds, 2.0);
    EXPECT_LT(o.seconds, 10.0);
}

TEST(KivhostStream, CtrlCEndsTheStreamCleanly) {
    // Without --seconds the stream has no end of its own. Waiting for "reading 5:" makes sure that
    // the signal meets a running stream and not the start-up. An open stream ended in this way is
    // a normal end with exit code 0, whereas an interrupted plan exits with 130.
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20"}, 15,
                            [](const std::string &out) { return contains(out, "reading 5:"); });
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_LT(o.seconds, 5.0);  // from SIGINT to exit
    EXPECT_TRUE(contains(o.out, "stream of Acc: ")) << o.out;
    EXPECT_TRUE(contains(o.out, "module stop finished")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

TEST_F(KivhostProfile, StuckSensorFailsTheStream) {
    // A signal with a fixed value and no noise makes the readings identical, which is what the
    // stuck verdict looks for.
    std::string profile = write("still.toml", one_accelerometer("{ value = [0.1, 0.2, 9.7] }"));
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q",
                             "--device", profile});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_TRUE(contains(o.out, "warning: Acc looks stuck")) << o.out;
    EXPECT_TRUE(contains(o.out, "stream: FAIL: sensor stuck: all ")) << o.out;
    // The module reports success although the stream fails: the verdict is kivhost's own and
    // reaches the exit code, not the status line.
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
    EXPECT_TRUE(contains(o.out, "x: mean 0.10000, sd 0.00000")) << o.out;
}

// kivhost on a pseudo-terminal, as a person runs it; NO_COLOR set when `no_color` is.
struct TerminalRun {
    int status = 0;
    std::string out;
};

// forkpty makes the pseudo-terminal the child's stdin, stdout and stderr, so kivhost finds a
// terminal there. Both output streams arrive mixed in out. There is no time limit, so the commands
// given must end by themselves.
TerminalRun run_on_terminal(const std::vector<std::string> &args, bool no_color = false) {
    TerminalRun run;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        if (no_color)
            setenv("NO_COLOR", "1", 1);
        else
            unsetenv("NO_COLOR");
        std::vector<char *> argv{const_cast<char *>(kKivhost.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buffer[4096];
    // The loop also ends on an error: once the last holder of the terminal side has closed it,
    // Linux answers the master's read with EIO and not with 0.
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    close(master);
    waitpid(pid, &run.status, 0);
    return run;
}

TEST(KivhostStream, TerminalShowsOneUpdatingLine) {
    TerminalRun run = run_on_terminal({"run", "kiv", "type=acc", "delay=20", "--seconds", "0.5", "--log-level", "5"});
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    // A carriage return and the erase-to-end sequence rewrite the current line, so readings
    // replace each other. The numbered "reading 1:" lines belong to output that is not a terminal.
    EXPECT_TRUE(contains(run.out, "\r\033[KAcc: x = ")) << run.out;
    EXPECT_FALSE(contains(run.out, "reading 1:")) << run.out;
    EXPECT_TRUE(contains(run.out, "stream of Acc: ")) << run.out;
}

nlohmann::json read_json(const std::string &path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Counts the item headers of the shipped plan, so that the tests need no change when an item is
// added to it. rfind with position 0 is a starts-with test, and its bool adds 0 or 1.
size_t plan_item_count() {
    std::ifstream in(kSource + "/plans/phone.toml");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind("[[item]]", 0) == 0;
    return n;
}

TEST_F(KivhostPlan, DefaultPlanPassesAndReportsEveryItem) {
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    // The 120 s replace the usual 60 because the plan runs its board tests and streams one after
    // another.
    Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--report", report, "--junit", junit}, 120);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    size_t items = plan_item_count();
    EXPECT_TRUE(contains(o.out, std::to_string(items) + " items: " + std::to_string(items) +
                                    " passed, 0 failed, 0 errors, 0 not run")) << o.out;

    nlohmann::json j = read_json(report);
    ASSERT_EQ(j["items"].size(), items);
    EXPECT_TRUE(j["passed"].get<bool>());
    for (const auto &item : j["items"]) {
        SCOPED_TRACE(item["name"].get<std::string>());
        EXPECT_EQ(item["outcome"], "PASS");
        EXPECT_TRUE(item["params"].contains("type"));
        // Parameters come back as text, so the plan's number 20 is compared as "20".
        EXPECT_EQ(item["params"]["delay"], "20");  // from the plan's defaults
        EXPECT_TRUE(item["status"].is_number_integer());
        EXPECT_GT(item["duration"].get<double>(), 0.0);
        EXPECT_FALSE(item["log"].empty());
        EXPECT_TRUE(item["log"][0].contains("level"));
        if (item["subcmd"] == "pcba") {
            // A board test leaves a single result, however many attempts lay behind it.
            ASSERT_EQ(item["results"].size(), 1u);
            EXPECT_EQ(item["results"][0]["subcmd"], "pcba");
        }
        if (item["subcmd"] == "kiv") {
            EXPECT_GT(item["stream"]["readings"].get<int>(), 100);
            // Equality of results and readings holds because these streams stay below the bound on
            // kept results; a faster one keeps 1000 of them, as the test of the fast stream shows.
            EXPECT_EQ(item["results"].size(), item["stream"]["readings"].get<size_t>());
        }
    }

    std::ifstream in(junit);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(xml, "tests=\"" + std::to_string(items) + "\" failures=\"0\""));
    size_t cases = 0;
    // The blank after the name matches an opening tag with attributes and not a longer element
    // name or a closing tag.
    for (size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) ++cases;
    EXPECT_EQ(cases, items);
}

TEST_F(KivhostPlan, DeadGyroscopeFailsExactlyTheGyroscopeItems) {
    std::string report = dir_ + "/report.json";
    Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--device",
                             kSource + "/profiles/dead-gyroscope.toml", "--report", report, "-q"},
                            120);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    nlohmann::json j = read_json(report);
    size_t gyroscope_items = 0;
    for (const auto &item : j["items"]) {
        // Compares the first letters, so any spelling of the type that begins with "gyr" counts.
        bool gyroscope = item["params"]["type"].get<std::string>().rfind("gyr", 0) == 0;
        gyroscope_items += gyroscope;
        // The equality works both ways: a gyroscope item that passes is an error, and so is
        // another item that fails because of the dead sensor.
        EXPECT_EQ(item["passed"].get<bool>(), !gyroscope) << item["name"];
    }
    // Without this a plan with no gyroscope item would satisfy the loop without having tested
    // anything.
    EXPECT_GT(gyroscope_items, 0u);
}

// What a real JUnit consumer (junitparser) reads from a file: "kind|..." lines.
std::vector<std::string> junit_facts(const std::string &path) {
    Outcome o = run_command({KIV_DEBIAN_PYTHON, kSource + "/tests/kivhost/junit_read.py", path});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string sha256sum(const std::string &path) {
    Outcome o = run_command({"/usr/bin/sha256sum", path});
    // The digest is 64 hex digits; the file name printed after it is cut off. substr keeps less
    // when the tool printed less, so a failed run does not throw unless the output is out of
    // range.
    return o.out.substr(0, 64);
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A phone whose accelerometer reads a constant 2 m/s² high (stuck, and out of its board
// limits), a hall sensor and a gyroscope that never reports.
const char *const kLineCheckProfile = R"(
[[sensor]]
name = "Accel"
handle = 1
type = "accelerometer"
signal = { value = [0.0, 0.0, 11.78] }

[[sensor]]
name = "Hall"
handle = 2
type = "hall"
signal = { value = 0.0 }

[[sensor]]
name = "Gyro"
handle = 3
type = "gyroscope"
silent = true
)";

// Each item is there for one outcome. The board test reads z = 11.78 against at most 10.3 and
// fails; the hall test fails as it is told to, and so passes. The stream is stuck, below 80 Hz at
// a delay of 20 ms, and off its mean. The gyroscope reports nothing within 0.5 s, an error, after
// which the last item is not run.
const char *const kLineCheckPlan = R"(name = "line check"
station = "ST-1"
line = "L7"
[defaults]
module = "kivhost"
delay = 20

[[item]]
name = "acc board"
subcmd = "pcba"
[item.params]
type = "acc"
x_min_limit = -0.5
x_max_limit = 0.5
y_min_limit = -0.5
y_max_limit = 0.5
z_min_limit = 9.3
z_max_limit = 10.3

[[item]]
name = "hall board"
subcmd = "pcba"
expect = "fail"
[item.params]
type = "hall"

[[item]]
name = "acc stream"
subcmd = "kiv"
seconds = 0.5
[item.params]
type = "acc"
[item.limits]
min_rate_hz = 80
[item.limits.z]
mean = [9.7, 9.9]

[[item]]
name = "gyro board"
subcmd = "pcba"
timeout = 0.5
[item.params]
type = "gyr"

[[item]]
name = "mag board"
subcmd = "pcba"
[item.params]
type = "mag"
)";

class KivhostReports : public KivhostFiles {};

// Runs the plan once and follows the outcomes through three views: the text on stdout, the JUnit
// file as another program reads it, and the JSON report. The views must agree on counts, limits
// and reasons.
TEST_F(KivhostReports, EveryOutcomeWithItsJunitFormAndMeasurements) {
    std::string profile = write("line.toml", kLineCheckProfile), plan = write("plan.toml", kLineCheckPlan);
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    Outcome o = run_kivhost({"plan", plan, "--device", profile, "--report", report, "--junit", junit,
                             "--serial", "SN-42", "--operator", "ana", "--station", "ST-9"}, 60);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;  // the module stuck in the gyroscope's test
    EXPECT_TRUE(contains(o.out, "5 items: 1 passed, 2 failed, 1 error, 1 not run")) << o.out;
    // The limits stand beside each value and only the one outside carries the cross.
    EXPECT_TRUE(contains(o.out, "Acc: x = 0.00000 [-0.50000, 0.50000], y = 0.00000 [-0.50000, 0.50000], "
                                "z = 11.78000 ✗ [9.30000, 10.30000] m/s²")) << o.out;

    std::vector<std::string> facts = junit_facts(junit);
    std::string joined;
    // The facts are also joined into one text, for those that hold a measured rate or a number of
    // readings and so can be matched in part only.
    for (const std::string &f : facts) joined += f + "\n";
    SCOPED_TRACE(joined);
    // Board limits and expected failures are judged on the same z: the reason names the
    // measurement, its value, both limits and the unit.
    EXPECT_TRUE(has(facts, "case|acc board|failure|FAIL|z = 11.78000 outside [9.30000, 10.30000] m/s²"));
    EXPECT_TRUE(has(facts, "case|hall board|pass||"));
    EXPECT_TRUE(has(facts, "case|gyro board|error|ERROR|no answer from module_run within 0.50 s"));
    EXPECT_TRUE(has(facts, "case|mag board|skipped||not run"));
    EXPECT_TRUE(contains(joined, "case|acc stream|failure|FAIL|sensor stuck: all "));
    EXPECT_TRUE(contains(joined, " below 80.00000 Hz; z.mean = 11.78000 outside [9.70000, 9.90000] m/s²\n"));
    EXPECT_TRUE(has(facts, "caseprop|acc board|z|z = 11.78000 outside [9.30000, 10.30000] m/s²"));
    // The failing board test was tried three times, and the third attempt's x is found as a
    // property of its own although x was inside its limits.
    EXPECT_TRUE(has(facts, "caseprop|acc board|attempt 3: x|x = 0.00000 inside [-0.50000, 0.50000] m/s²"));
    EXPECT_TRUE(contains(joined, "caseprop|acc stream|rate|rate = "));
    EXPECT_TRUE(has(facts, "prop|serial|SN-42"));
    EXPECT_TRUE(has(facts, "prop|station|ST-9"));  // the option overrides the plan's
    EXPECT_TRUE(has(facts, "prop|line|L7"));
    EXPECT_TRUE(has(facts, "prop|operator|ana"));
    // Digests are compared with those of an independent tool over the same files, so the report
    // can prove which module, phone and plan were used.
    EXPECT_TRUE(has(facts, "prop|module_sha256|" + sha256sum(KIV_MODULE_PATH)));
    EXPECT_TRUE(has(facts, "prop|device_sha256|" + sha256sum(profile)));
    EXPECT_TRUE(has(facts, "prop|plan_sha256|" + sha256sum(plan)));
    ASSERT_FALSE(facts.empty());
    char host[256] = {};
    // The buffer is zeroed and the last byte is held back, because gethostname need not terminate
    // a name that it had to cut.
    gethostname(host, sizeof host - 1);
    // The counts follow the suite's name: 5 tests, 2 failures, 1 error, 1 skipped. The hall item
    // is in none of the last three, since its expected failure is a pass.
    EXPECT_TRUE(contains(facts[0], "suite|line check|5|2|1|1|" + std::string(host) + "|20")) << facts[0];

    nlohmann::json j = read_json(report);
    std::vector<std::string> outcomes;
    for (const auto &item : j["items"]) outcomes.push_back(item["outcome"]);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"FAIL", "PASS", "FAIL", "ERROR", "NOT RUN"}));
    const auto &acc = j["items"][0]["measurements"];
    EXPECT_EQ(acc["sensor"], "Acc");
    ASSERT_EQ(acc["attempts"].size(), 3u);  // every attempt, not only the last
    // The measurement at position 2 is z. The whole object is compared, so an additional or
    // renamed key fails as well as a wrong value.
    EXPECT_EQ(acc["reported"][2], nlohmann::json::parse(R"({"name":"z","value":11.78,"low":9.3,"high":10.3,)"
                                                        R"("low_missing":false,"high_missing":false,"unit":"m/s²","inside":false})"));
    const auto &stream = j["items"][2]["measurements"];
    EXPECT_EQ(stream["stream"][0]["name"], "rate");
    EXPECT_EQ(stream["stream"][0]["low"], 80.0);
    EXPECT_FALSE(stream["stream"][0]["inside"].get<bool>());
    const auto &id = j["identity"];
    EXPECT_EQ(id["module"]["sha256"], sha256sum(KIV_MODULE_PATH));
    EXPECT_EQ(id["device"]["sha256"], sha256sum(profile));
    EXPECT_EQ(id["plan"]["sha256"], sha256sum(plan));
    EXPECT_EQ(id["descriptor"]["name"], "Sensor");
    EXPECT_EQ(id["hostname"], host);
    EXPECT_EQ(id["serial"], "SN-42");
    // --version prints "kivhost " and then the number; substr(8) skips the name, and the rest is
    // cut to the length of the value from the report before the two are compared.
    EXPECT_EQ(id["kivhost_version"], run_kivhost({"--version"}).out.substr(8, std::string::npos).substr(0, id["kivhost_version"].get<std::string>().size()));
    // Both times are UTC in one layout with the largest unit first, so comparing them as strings
    // compares them as times.
    EXPECT_LE(id["started_at"].get<std::string>(), id["ended_at"].get<std::string>());
    EXPECT_EQ(id["started_at"].get<std::string>().back(), 'Z');
}

TEST_F(KivhostReports, InterruptedItemIsMarkedAndTheRestNotRun) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"long stream\"\nsubcmd = \"kiv\"\nseconds = 30\n"
                                          "[item.params]\ntype = \"acc\"\ndelay = 20\n\n"
                                          "[[item]]\nname = \"after\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"acc\"\n");
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    // Level 3 is needed for the watch: the line with "subcmd=kiv" is one of the module's log lines
    // of that level. The stream would last 30 s, so the signal is what ends it within the limit of
    // 20.
    Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit, "--log-level", "3"}, 20,
                            [](const std::string &out) { return contains(out, "subcmd=kiv"); });
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(o.exit_code, 130) << o.out << o.err;
    // The cut-short item has its own count and is not among the items that were not run.
    EXPECT_TRUE(contains(o.out, "2 items: 0 passed, 0 failed, 0 errors, 1 not run, 1 interrupted")) << o.out;
    std::vector<std::string> facts = junit_facts(junit);
    EXPECT_TRUE(has(facts, "case|long stream|error|INTERRUPTED|interrupted"));
    EXPECT_TRUE(has(facts, "case|after|skipped||not run"));
    nlohmann::json j = read_json(report);
    EXPECT_EQ(j["items"][0]["outcome"], "INTERRUPTED");
    EXPECT_EQ(j["items"][1]["outcome"], "NOT RUN");
}

TEST_F(KivhostProfile, SlowStreamFailsByDefault) {
    // The sensor samples at most every 100 ms, so the HAL clamps the 20 ms asked for: 10 Hz
    // against the 45 Hz that 90 % of 50 Hz allows.
    std::string profile = write("slow.toml", one_accelerometer("{ value = [0.0, 0.0, 9.8], noise = 0.02 }") +
                                                 "min_delay_us = 100000\n");
    // The noise keeps the readings from being identical, so the stream is not stuck and fails for
    // its rate alone.
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1", "-q", "--device", profile});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, " outside [45.00000, 110.00000] Hz")) << o.out;
    EXPECT_TRUE(contains(o.out, "stream: FAIL: rate = ")) << o.out;
}

TEST(KivhostStream, SlowStreamFailsByItsLimits) {
    // The default phone delivers about 50 Hz at this delay, below the 80 asked for. The gap and
    // the deviation are judged as well, so the output must have a "judged:" line for each, while
    // the reason for the failure begins with the rate.
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1", "-q", "--min-rate-hz", "80",
                             "--max-gap-ms", "100", "--sd", "z=0,1"});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "judged: rate = ")) << o.out;
    EXPECT_TRUE(contains(o.out, " below 80.00000 Hz\n")) << o.out;
    EXPECT_TRUE(contains(o.out, "judged: largest_gap = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "judged: z.sd = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "stream: FAIL: rate = ")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
}

TEST(KivhostRun, UnknownParametersPassWhenAllowed) {
    // Without the option, "module=x" is refused for calibration with exit code 2, as the table of
    // bad input shows; with it the unknown pairs pass and the calibration succeeds.
    Outcome o = run_kivhost({"run", "calibration", "type=acc", "module=x", "vendor_mode=3", "--allow-unknown-params",
                             "--log-level", "5"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
}

TEST_F(KivhostReports, QuietLeavesOnlyResultsTheTableAndTheStatus) {
    // The limits for z fit the phone, so the failure comes from the axes that were given none.
    Outcome run = run_kivhost({"run", "pcba", "type=acc", "delay=20", "z_min_limit=9", "z_max_limit=11", "-q"});
    EXPECT_FALSE(contains(run.out, "[3] ")) << run.out;
    EXPECT_TRUE(contains(run.out, "result pcba: Acc: ")) << run.out;
    EXPECT_TRUE(contains(run.out, "measured: z = ")) << run.out;
    EXPECT_TRUE(contains(run.out, "status: -1")) << run.out;  // x and y limits not given: 0
    std::string plan = write("plan.toml", "[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\n[item.params]\ntype = \"acc\"\n");
    Outcome o = run_kivhost({"plan", plan, "-q"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // -q takes away the progress lines and the module's log from a plan, while the table and the
    // closing count must stay.
    EXPECT_FALSE(contains(o.out, "[1/1]")) << o.out;
    EXPECT_FALSE(contains(o.out, "[3] ")) << o.out;
    EXPECT_TRUE(contains(o.out, "#  item")) << o.out;
    EXPECT_TRUE(contains(o.out, "1 item: 1 passed, 0 failed, 0 errors, 0 not run")) << o.out;
}

TEST(KivhostInfo, JsonDescriptorWithTheFilesDigest) {
    Outcome o = run_kivhost({"info", "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    nlohmann::json j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["name"], "Sensor");
    EXPECT_EQ(j["extra_commands"], nlohmann::json::array({"calibration"}));
    // The digest and the size are taken from the module's file on disk and compared with what
    // sha256sum and stat say of it.
    EXPECT_EQ(j["sha256"], sha256sum(KIV_MODULE_PATH));
    struct stat st {};
    ASSERT_EQ(stat(KIV_MODULE_PATH, &st), 0);
    EXPECT_EQ(j["size"], st.st_size);
    Outcome v = run_kivhost({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out.rfind("kivhost ", 0), 0u) << v.out;
    // 8 characters for "kivhost " in front and 1 for the line end behind make the 9 that are
    // subtracted, leaving the bare version number.
    EXPECT_EQ(j["kivhost_version"].get<std::string>(), v.out.substr(8, v.out.size() - 9));
}

TEST(KivhostInfo, OutputThatCannotBeWrittenIsAFailure) {
    for (const char *command : {"info", "info --json", "sensors"}) {
        // The shell is there for the redirection: writes to /dev/full fail with "No space left on
        // device". Exit code 3 stands for output that could not be written, apart from 1 for a
        // failed test and 2 for bad input.
        Outcome o = run_command({"/bin/sh", "-c", "'" + kKivhost + "' " + command + " > /dev/full"});
        EXPECT_EQ(o.exit_code, 3) << command << "\n" << o.err;
    }
}

TEST(KivhostInfo, SensorsListsTheSimulatedPhone) {
    Outcome o = run_kivhost({"sensors", "--device", kSource + "/profiles/dead-gyroscope.toml"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "handle  name ")) << o.out;
    EXPECT_TRUE(contains(o.out, "BMI160 Gyroscope")) << o.out;
    EXPECT_TRUE(contains(o.out, "4 gyroscope")) << o.out;
    EXPECT_TRUE(contains(o.out, "silent (never reports)")) << o.out;
    // Without --device the list is of the built-in phone and says so in its heading.
    Outcome builtin = run_kivhost({"sensors"});
    EXPECT_TRUE(contains(builtin.out, "sensors of built-in phone:")) << builtin.out;
    EXPECT_TRUE(contains(builtin.out, "33171016 hall")) << builtin.out;
}

TEST_F(KivhostReports, ColourOnlyOnATerminalAndNeverWithNoColor) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"acc\"\n"
                                          "z_min_limit = 9\nz_max_limit = 11\nx_min_limit = -1\nx_max_limit = 1\n"
                                          "y_min_limit = -1\ny_max_limit = 1\n");
    // One plan is run three times: on a terminal, on a terminal with NO_COLOR, and into a pipe.
    // The first must show green. The other two must not, and the piped output may hold no escape
    // sequence of any kind.
    EXPECT_TRUE(contains(run_on_terminal({"plan", plan}).out, "\033[32mPASS\033[0m"));
    std::string plain = run_on_terminal({"plan", plan}, true).out;
    EXPECT_TRUE(contains(plain, "PASS")) << plain;
    EXPECT_FALSE(contains(plain, "\033[32m")) << plain;
    Outcome piped = run_kivhost({"plan", plan});
    EXPECT_FALSE(contains(piped.out, "\033[")) << piped.out;
}

// Bad input: one clear line on stderr, exit status 2, and nothing run (no module output).
TEST_F(KivhostBadInput, BadInputIsRefusedBeforeAnythingRuns) {
    // One file per kind of mistake, all made before the table, which only names them. The value of
    // the last key is absent, so the error is expected at the place where a value should begin.
    write("syntax.toml", "[[sensor]]\nname = \"a\"\ntype = \n");
    write("badtype.toml", "[[sensor]]\nname = \"a\"\ntype = \"acc\"\n");
    write("typo.toml", "[[sensor]]\nname = \"a\"\ntype = 1\nnosie = 0.1\n");
    write("badcsv.toml", one_accelerometer("{ kind = \"replay\", file = \"bad.csv\" }"));
    write("bad.csv", "x,y,z\n1,2,3\n1,two,3\n");
    write("badplan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n[item.params\n");
    write("noseconds.toml", "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\n");
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // would block a reader for ever
    // The profile itself is in order here; it is the sample file that has no end and must be
    // refused before it is read.
    write("zeroreplay.toml", one_accelerometer("{ kind = \"replay\", file = \"/dev/zero\" }"));
    write("listcount.toml", "[faults]\nlist_count = 2147483647\n");
    write("infseconds.toml", "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = inf\n");
    write("hugetimeout.toml", "[[item]]\nname = \"s\"\nsubcmd = \"pcba\"\ntimeout = 1e10\n");
    // The misspelt key stands on the ninth line, the blank one included, at column 1, which is the
    // 9:1 in the expected message.
    write("misspelt.toml", "[defaults]\ndelay = 20\n\n[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n[item.params]\n"
                           "type = \"acc\"\nz_min_limt = 9.3\n");
    write("badlimit.toml", "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = 1\n[item.limits]\nmin_rate = 45\n");
    const std::string d = dir_ + "/";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The messages are matched in part, since the loop checks separately that there is one line
    // and that it starts with the program's name somewhere in it. For a wrong key the position is
    // sometimes that of the value: "min_rate = " takes 11 characters, hence 6:12.
    const Case cases[] = {
        {{"run", "pcba", "type"}, "malformed parameter 'type': expected key=value"},
        {{"run", "pcba", "=acc"}, "malformed parameter '=acc'"},
        {{"run", "--bogus", "pcba"}, "--bogus"},
        {{"frobnicate"}, "unknown command 'frobnicate' (info, sensors, run, plan, stats, limits, import-log, report, sync;"},
        {{"run", "pcba", "type=acc", "z_min_limt=9.3"},
         "unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)"},
        {{"run", "calibration", "type=acc", "module=x"}, "unknown parameter 'module' for calibration"},
        {{"plan", d + "misspelt.toml"},
         d + "misspelt.toml:9:1: unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)"},
        {{"plan", d + "badlimit.toml"}, d + "badlimit.toml:6:12: unknown stream limit 'min_rate' (did you mean 'min_rate_hz'?)"},
        {{"run", "kiv", "type=acc", "--mean", "z=9.9"}, "--mean: expected AXIS=LOW,HIGH"},
        {{"run", "kiv", "type=acc", "--min-rate-hz", "60", "--max-rate-hz", "50"}, "min_rate_hz is above max_rate_hz"},
        {{"run", "kiv", "type=acc", "--max-gap-ms", "nan"}, "max_gap_ms must be a finite number above 0"},
        {{"run", "pcba", "type=acc", "--min-rate-hz", "10"}, "stream limits apply only to \"kiv\""},
        {{"run", "pcba", "--device", d + "missing.toml"}, "cannot read device profile '" + d + "missing.toml': No such file"},
        {{"plan", d + "missing.toml"}, "cannot read test plan '" + d + "missing.toml': No such file"},
        {{"plan", dir_}, "Is a directory"},
        {{"run", "pcba", "--device", d + "syntax.toml"}, d + "syntax.toml:3:8: "},
        {{"plan", d + "badplan.toml"}, d + "badplan.toml:4:13: "},
        {{"run", "pcba", "--device", d + "badtype.toml"}, d + "badtype.toml:3:8: unknown sensor type 'acc'"},
        {{"run", "pcba", "--device", d + "typo.toml"}, "unknown key 'nosie' in sensor"},
        {{"run", "pcba", "--device", d + "badcsv.toml"}, d + "bad.csv:3: expected one to three numbers"},
        {{"plan", d + "noseconds.toml"}, "needs a seconds duration"},
        {{"run", "pcba", "--module", d + "missing.so"}, "cannot load module '" + d + "missing.so'"},
        {{"run", "pcba", "--module", KIV_LIB_DIR "/libsimdevice.so"}, "has no symbol KIV"},
        {{"run", "pcba", "--calibration", d + "missing.so"}, "cannot load calibration library"},
        {{"plan", kSource + "/plans/phone.toml", "--report", d + "no/such/dir.json"}, "cannot write report"},
        {{"plan", kSource + "/plans/phone.toml", "--report", d + "r.json", "--junit", dir_ + "/./r.json"},
         "--report and --junit name the same file"},
        {{"run", "pcba", "--device", "/dev/zero"}, "cannot read device profile '/dev/zero': not a regular file"},
        {{"plan", d + "fifo"}, "cannot read test plan '" + d + "fifo': not a regular file"},
        {{"run", "pcba", "--device", d + "zeroreplay.toml"}, "cannot read sample file '/dev/zero': not a regular file"},
        {{"run", "pcba", "--device", d + "listcount.toml"}, "integer 2147483647 is outside -4095 to 4096"},
        {{"run", "kiv", "--seconds", "nan"}, "--seconds must be a number of seconds, not nan"},
        {{"run", "kiv", "--seconds", "0"}, "--seconds must be above 0"},
        {{"run", "kiv", "--seconds", "1e19"}, "--seconds must be at most 604800 (a week)"},
        {{"run", "pcba", "--timeout", "nan"}, "--timeout must be a number of seconds, not nan"},
        {{"run", "pcba", "--timeout", "inf"}, "--timeout must be at most 604800 (a week)"},
        {{"plan", d + "infseconds.toml"}, d + "infseconds.toml:4:11: seconds must be at most 604800 (a week)"},
        {{"plan", d + "hugetimeout.toml"}, d + "hugetimeout.toml:4:11: timeout must be at most 604800 (a week)"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost(c.args);
        EXPECT_EQ(o.exit_code, 2) << c.message << "\n" << o.err;
        EXPECT_TRUE(contains(o.err, "kivhost: ") && contains(o.err, c.message)) << c.message << "\n" << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        // The module's log and results go to stdout, so an empty stdout shows that nothing was
        // started.
        EXPECT_EQ(o.out, "") << c.message;
    }
}

bool xml_well_formed(const std::string &path) {
    // xmllint exits with 0 only for a well-formed file. Its complaints are discarded, and a
    // machine without the tool gives false too.
    return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

// An XPath number of an XML file, through xmllint.
double xpath_number(const std::string &path, const std::string &expression) {
    // The expression and the path are set in single quotes for the shell; double quotes inside the
    // expression, as around attribute values, are therefore fine.
    std::string command = "xmllint --xpath '" + expression + "' '" + path + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[64] = "";
    // One byte is held back for the terminator that atof needs. Output longer than 63 bytes would
    // be cut, which the counts asked for here do not reach.
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    buffer[n] = '\0';
    pclose(pipe);
    // No output, as from a broken file or a failed tool, gives -1, so it cannot be mistaken for a
    // count of 0.
    return n ? std::atof(buffer) : -1;
}

// Only stdout is captured, so a script that wants stderr checked has to redirect it. The limit is
// compared when the script is done and does not stop it.
Outcome run_shell(const std::string &script, double limit = 60) {
    std::vector<std::string> args{"-c", script};
    int out_pipe[2];
    if (pipe(out_pipe) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        // bash and not sh, because the scripts use PIPESTATUS to get the exit code of kivhost from
        // the front of a pipeline.
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out_pipe[1]);
    Outcome o;
    auto start = Clock::now();
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0) o.out.append(buffer, static_cast<size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    EXPECT_LT(o.seconds, limit);
    return o;
}

// Two board tests, then a stream long enough to be ended from outside.
const char kTwoBoardTestsAndAStream[] =
    "[defaults]\ndelay = 20\nx_min_limit = -100\nx_max_limit = 100\ny_min_limit = -100\n"
    "y_max_limit = 100\nz_min_limit = -100\nz_max_limit = 100\n"
    "[[item]]\nname = \"acc board\"\nsubcmd = \"pcba\"\nparams = { type = \"acc\" }\n"
    "[[item]]\nname = \"mag board\"\nsubcmd = \"pcba\"\nparams = { type = \"mag\" }\n"
    "[[item]]\nname = \"acc stream\"\nsubcmd = \"kiv\"\nseconds = 60\nparams = { type = \"acc\" }\n";

class KivhostSignals : public KivhostFiles {};

// However kivhost is ended during the stream, both reports parse, hold both finished board
// tests and say that the run did not finish.
TEST_F(KivhostSignals, EveryWayOfEndingLeavesValidReports) {
    std::string plan = write("plan.toml", kTwoBoardTestsAndAStream);
    struct Case {
        std::vector<int> signals;
        int exit_code;
        std::string stream_state;  // what the report says of the stream that was cut short; "" any
    };
    // The exit code is 128 plus the signal's number: 2 for SIGINT, 15 for SIGTERM and 1 for
    // SIGHUP.
    const Case cases[] = {
        {{SIGINT}, 130, "answered"},
        {{SIGTERM}, 143, "answered"},
        {{SIGHUP}, 129, "answered"},
        {{SIGINT, SIGINT}, 130, ""},  // the second quits at once, during the stop or after it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exit_code);
        std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
        // "run kiv finished" means that module_run has returned and the stream is under way, so
        // both board tests are done by then. The line belongs to level 3, which is why the log
        // level is given.
        Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit, "--log-level", "3"}, 30,
                                [](const std::string &out) { return contains(out, "run kiv finished"); },
                                c.signals);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
        nlohmann::json j = read_json(report);
        EXPECT_FALSE(j["finished"].get<bool>());
        EXPECT_FALSE(j["passed"].get<bool>());
        ASSERT_EQ(j["items"].size(), 3u);
        EXPECT_EQ(j["items"][0]["outcome"], "PASS");
        EXPECT_EQ(j["items"][1]["outcome"], "PASS");
        if (!c.stream_state.empty()) {
            EXPECT_EQ(j["items"][2]["state"], c.stream_state);
        }
        EXPECT_NE(j["items"][2]["outcome"], "PASS");
        // Only a single signal leaves time for an orderly stop. After a second one the stream's
        // state depends on how far the stop had come, so just the general facts are checked.
        if (c.signals.size() == 1) {
            EXPECT_TRUE(j["items"][2]["interrupted"].get<bool>());
            EXPECT_TRUE(j["interrupted"].get<bool>());
            // The stream was stopped and the module deinitialised before the reports were final.
            EXPECT_TRUE(contains(j["items"][2]["log"].dump(), "module stop finished"));
            EXPECT_TRUE(contains(j["session_log"].dump(), "module deinit finished")) << j["session_log"];
        }
        ASSERT_TRUE(xml_well_formed(junit));
        EXPECT_EQ(xpath_number(junit, "count(//testcase)"), 3);
        // Cut short is no verdict of the module's: an error, not a failure.
        EXPECT_EQ(xpath_number(junit, "count(//testcase[error])"), 1);
        EXPECT_EQ(xpath_number(junit, "count(//testcase[failure])"), 0);
        EXPECT_EQ(xpath_number(junit, "count(//property[@name=\"finished\"][@value=\"false\"])"), 1);
        // grep -q succeeds when a name begins with a dot, so the comparison must be false: the
        // temporary files of the reports start with one.
        EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
            << "a temporary file was left behind";
    }
}

TEST_F(KivhostSignals, ClosedStdoutStopsTheOutputNotThePlan) {
    // "seconds = 60" is 12 characters long, the length given to replace; the shorter stream lets
    // the plan reach its own end. The position is searched in a second copy of the same text, so
    // it fits the first.
    std::string plan = write("plan.toml", std::string(kTwoBoardTestsAndAStream, sizeof kTwoBoardTestsAndAStream - 1)
                                              .replace(std::string(kTwoBoardTestsAndAStream).find("seconds = 60"), 12,
                                                       "seconds = 1"));
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    // head leaves after one line and closes the pipe, so later writes of kivhost fail with EPIPE.
    // PIPESTATUS[0] hands on kivhost's exit code in place of that of head.
    Outcome o = run_shell("'" + kKivhost + "' plan '" + plan + "' --report '" + report + "' --junit '" +
                          junit + "' | head -1; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    nlohmann::json j = read_json(report);
    EXPECT_TRUE(j["finished"].get<bool>());
    EXPECT_TRUE(j["passed"].get<bool>());
    // The readings show that the stream ran on after stdout was gone.
    EXPECT_GT(j["items"][2]["stream"]["readings"].get<int>(), 10);
    EXPECT_TRUE(xml_well_formed(junit));
}

// A standard output that cannot be written is a failure, told once the plan has finished and
// its report is whole; a closed pipe above is not.
TEST_F(KivhostSignals, StdoutThatCannotBeWrittenExits3) {
    std::string plan = write("plan.toml", std::string(kTwoBoardTestsAndAStream).replace(
                                              std::string(kTwoBoardTestsAndAStream).find("seconds = 60"), 12,
                                              "seconds = 0.5"));
    std::string report = dir_ + "/r.json";
    const std::string full = "No space left on device";
    struct Case {
        std::string command;
        int exit_code;
    };
    // The second row has limits that the phone cannot meet. Its test would fail with 1, so the 3
    // shows that the output error takes precedence.
    const Case cases[] = {
        {"run pcba type=acc", 3},
        {"run pcba type=acc z_min_limit=50 z_max_limit=60", 3},  // a failed test fails with 3 as well
        {"run kiv type=acc delay=5 --seconds 0.5", 3},
        {"plan '" + plan + "' --report '" + report + "'", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The order of the redirections matters: stderr is first tied to the pipe that is read
        // here, then stdout goes to /dev/full. Reversed, both would end in /dev/full and there
        // would be no message to compare.
        Outcome o = run_shell("'" + kKivhost + "' " + c.command + " 2>&1 >/dev/full");
        EXPECT_EQ(o.exit_code, c.exit_code) << o.out;
        EXPECT_EQ(o.out, "kivhost: cannot write standard output: " + full + "\n");
    }
    // The report was written by the last row, the plan; it must be complete although its stdout
    // could not be written.
    nlohmann::json j = read_json(report);
    EXPECT_TRUE(j["finished"].get<bool>());
    EXPECT_TRUE(j["passed"].get<bool>());
    EXPECT_GT(j["items"][2]["stream"]["readings"].get<int>(), 10);
}

// A reader that takes nothing for twice the stream's length: the stream still ends on time
// and every reading is counted, while the lines it could not take are dropped and said so.
TEST(KivhostStream, SlowStdoutNeitherStretchesNorLosesTheStream) {
    // The sleeping reader lets the pipe fill up, and delay=0 produces lines far faster than the
    // pipe can hold them for 1.5 s. If the writing were done in step with the readings, the stream
    // would be stretched towards 3 s.
    Outcome o = run_shell("'" + kKivhost + "' run kiv type=mag delay=0 --seconds 1.5 | (sleep 3; cat); "
                          "exit ${PIPESTATUS[0]}");
    // Only the last 2000 characters go into the message, as the output of so fast a stream is
    // long.
    EXPECT_EQ(o.exit_code, 0) << o.out.substr(o.out.size() > 2000 ? o.out.size() - 2000 : 0);
    // The length is taken from kivhost's own summary and not from the clock of this process,
    // because the script as a whole lasts at least the 3 s of the sleep.
    EXPECT_LT(number_after(o.out, "readings in "), 1.6);
    EXPECT_GT(number_after(o.out, "stream of Mag: "), 1000);
    EXPECT_TRUE(contains(o.out, "readings not shown)"));
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

// No "delay": the module reports readings before module_run returns; they count, and none is
// shown as a stray result line.
TEST(KivhostStream, ReadingsBeforeModuleRunReturnsBelongToTheStream) {
    // Whether a reading arrives before module_run returns is a matter of timing, so the stream is
    // run three times.
    for (int run = 0; run < 3; ++run) {
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "--seconds", "0.2", "-q"});
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        EXPECT_FALSE(contains(o.out, "result kiv:")) << o.out.substr(0, 400);
        // More than 100 readings in 0.2 s is over 500 Hz: without a delay the sensor runs at its
        // own high rate.
        EXPECT_GT(number_after(o.out, "stream of Acc: "), 100) << o.out;
    }
}

TEST_F(KivhostProfile, StreamWithoutAReadingFails) {
    std::string dead = write("dead.toml", "[[sensor]]\nname = \"Accel\"\nhandle = 1\ntype = 1\nsilent = true\n");
    // The sensor exists and can be started, so the module has no complaint and answers 0. That no
    // reading came is found by kivhost, which makes the exit code 1.
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q", "--device", dead});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "warning: no reading arrived")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
}

TEST_F(KivhostProfile, SensorStuckAtNaNIsWarnedAbout) {
    // One sample line is enough: the replay has nothing else to give, so each reading is NaN on
    // all axes. Since NaN does not equal itself, a stuck check by comparison alone would miss it.
    write("nan.csv", "x,y,z\nnan,nan,nan\n");
    std::string profile = write("nan.toml", one_accelerometer("{ kind = \"replay\", file = \"nan.csv\" }"));
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q", "--device", profile});
    EXPECT_TRUE(contains(o.out, "readings held a value that is not a finite number")) << o.out;
    EXPECT_TRUE(contains(o.out, "warning: Acc looks stuck: all ")) << o.out;
    EXPECT_TRUE(contains(o.out, "x: no finite value")) << o.out;
}

TEST_F(KivhostPlan, ReportThatCannotBeWrittenExits3) {
    // The plan is as small as it can be, for the subject is the code of the failed write. It is 3
    // whatever the item's outcome is.
    std::string plan = write("plan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n");
    for (const char *option : {"--report", "--junit"}) {
        Outcome o = run_kivhost({"plan", plan, option, "/dev/full", "-q"});
        EXPECT_EQ(o.exit_code, 3) << option << o.err;
        // The two options name their file differently in the message, and stderr is compared
        // whole, so no second line may appear beside it.
        std::string what = std::string(option) == "--report" ? "report" : "JUnit report";
        EXPECT_EQ(o.err, "kivhost: cannot write " + what + " '/dev/full': No space left on device\n");
    }
}

// A fast stream keeps its figures over every reading but a bounded sample of them.
TEST_F(KivhostPlan, FastStreamReportIsBounded) {
    // The item sets no delay, so the magnetometer runs at its own rate and passes 2000 readings in
    // one second, twice what is kept.
    std::string plan = write("plan.toml", "[[item]]\nname = \"fast\"\nsubcmd = \"kiv\"\nseconds = 1\n"
                                          "params = { type = \"mag\" }\n");
    std::string report = dir_ + "/r.json";
    Outcome o = run_kivhost({"plan", plan, "--report", report, "-q"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    nlohmann::json item = read_json(report)["items"][0];
    uint64_t readings = item["stream"]["readings"].get<uint64_t>();
    ASSERT_GT(readings, 2000u);
    EXPECT_EQ(item["results"].size(), 1000u);
    EXPECT_EQ(item["results_total"].get<uint64_t>(), readings);
    // Kept and omitted must add up to the total: with 5000 readings 1000 would be listed and 4000
    // reported as omitted.
    EXPECT_EQ(item["results_omitted"].get<uint64_t>(), readings - 1000);
    EXPECT_EQ(item["log"].size(), 1000u);
    // The log has a bound and a total of its own; the total counts other lines besides those of
    // the readings.
    EXPECT_GT(item["log_total"].get<uint64_t>(), readings);
}

TEST_F(KivhostPlan, NamesThatXmlCannotCarryStayWellFormed) {
    // The doubled backslashes put the escapes into the plan as text, and the TOML reader turns
    // them into the characters. The unknown sub-command makes the item fail, so that the name also
    // appears with a failure element.
    std::string plan = write("plan.toml", "[[item]]\nname = \"odd \\uFFFE \\uFFFF \\u0007 \\u0000 <&>\"\n"
                                          "subcmd = \"pcbx\"\n");
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    Outcome o = run_kivhost({"plan", plan, "--no-db", "--report", report, "--junit", junit, "-q"});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    ASSERT_TRUE(xml_well_formed(junit));
    EXPECT_EQ(xpath_number(junit, "count(//testcase[failure])"), 1);
    // The JSON report has to keep the name exactly, control characters included, where the XML had
    // to replace them. The NUL is added as a string of length 1, since a literal would end there.
    EXPECT_EQ(read_json(report)["items"][0]["name"], "odd \xEF\xBF\xBE \xEF\xBF\xBF \x07 " + std::string(1, '\0') + " <&>");
}

}  // namespace

// Recorded streams and their replays.
class KivhostRecord : public KivhostFiles {
  protected:
    // The values are kept as the text after the first comma, so that comparing two records
    // compares each digit and not rounded numbers.
    struct Recorded {
        std::vector<std::string> values;  // each line without its time
        double last_time = 0;
    };
    // Takes the first line as the header and checks it, then splits the others at their first
    // comma. For a file that cannot be opened the header check fails and the result stays empty.
    Recorded read_record(const std::string &path) {
        std::ifstream in(path);
        std::string line;
        Recorded r;
        std::getline(in, line);
        EXPECT_EQ(line, "t,x,y,z") << path;
        while (std::getline(in, line)) {
            size_t comma = line.find(',');
            r.last_time = std::atof(line.substr(0, comma).c_str());
            r.values.push_back(line.substr(comma + 1));
        }
        return r;
    }
    // n readings span n - 1 intervals, and the times count from 0: 101 readings with the last at 2
    // s give 100 / 2 = 50 Hz. It needs at least two readings and a last time above 0.
    double rate(const Recorded &r) { return static_cast<double>(r.values.size() - 1) / r.last_time; }
    // A stream of the profile's accelerometer, recorded into `path` and read back; `out` gets
    // what kivhost printed.
    Recorded record_stream(const std::string &profile, const std::string &delay, const std::string &seconds,
                           const std::string &path, std::string &out, const std::vector<std::string> &more = {}) {
        // The additional arguments come last, so a test can add limits to the common command line.
        Outcome o = run_kivhost(with({"run", "kiv", "type=acc", "delay=" + delay, "--seconds", seconds, "-q",
                                      "--device", profile, "--record", path},
                                     more));
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        out = o.out;
        return read_record(path);
    }
};

// A stream recorded and replayed gives the same values in the same order, at the same rate.
TEST_F(KivhostRecord, RecordedStreamReplaysWithTheSameValues) {
    // A ramp makes neighbouring readings differ, so one that is lost, doubled or out of order
    // shifts the comparison and is noticed. A constant signal would hide it.
    std::string ramp = write("ramp.toml", one_accelerometer(
                                              "{ kind = \"ramp\", start = [0.001, -2, 9], step = [0.001, 0.5, 0] }"));
    std::string first = dir_ + "/first.csv", second = dir_ + "/second.csv", out;
    Recorded a = record_stream(ramp, "5", "1", first, out);
    // One second at 5 ms should bring about 200 readings; half is enough for the comparison.
    // ASSERT, because rate() below needs more than one.
    ASSERT_GT(a.values.size(), 100u);
    EXPECT_TRUE(contains(out, "record: " + std::to_string(a.values.size()) + " readings in " + first + "\n"))
        << out;
    EXPECT_TRUE(contains(out, "stream of Acc: " + std::to_string(a.values.size()) + " readings")) << out;

    std::string replay = write("replay.toml", one_accelerometer("{ kind = \"replay\", file = \"first.csv\" }"));
    Recorded b = record_stream(replay, "5", "1", second, out);
    // The two runs need not end on the same reading, so the common part is compared; the next line
    // asks that it be more than eight tenths of the first record.
    size_t n = std::min(a.values.size(), b.values.size());
    EXPECT_GT(n, a.values.size() * 8 / 10);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(b.values[i], a.values[i]) << "reading " << i + 1;
    EXPECT_NEAR(rate(b), rate(a), rate(a) * 0.15);
}

TEST_F(KivhostRecord, PlanItemRecordsBesideThePlanAndCtrlCKeepsAWholeRecord) {
    // The record is named without a folder in the plan and is found beside the plan afterwards,
    // not in the folder from which the tests were started.
    std::string plan = write("plan.toml", "[[item]]\nname = \"acc\"\nsubcmd = \"kiv\"\nseconds = 0.5\n"
                                          "record = \"acc.csv\"\nparams = { type = \"acc\", delay = 10 }\n");
    std::string report = dir_ + "/r.json";
    Outcome o = run_kivhost({"plan", plan, "--report", report, "-q"});
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    size_t readings = read_json(report)["items"][0]["stream"]["readings"].get<size_t>();
    // The rows in the file must match the number in the report exactly, for a record holds the
    // whole stream and not a bounded part of it.
    EXPECT_EQ(read_record(dir_ + "/acc.csv").values.size(), readings);

    // A stream ended by Ctrl-C: the record holds every reading up to the stop, under its name.
    std::string record = dir_ + "/ctrl-c.csv";
    o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--record", record}, 15,
                    [](const std::string &out) { return contains(out, "reading 5:"); });
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // The signal was sent after "reading 5:" was seen, so at least five rows must have been kept.
    EXPECT_GE(read_record(record).values.size(), 5u);
    EXPECT_TRUE(contains(o.out, "record: " + std::to_string(read_record(record).values.size()) + " readings")) << o.out;
    EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
        << "a temporary file was left behind";
}

// A second Ctrl-C ends kivhost at once, while the record of a fast stream is still being
// written or renamed: no temporary file is left, and a record there is whole line by line.
TEST_F(KivhostRecord, SecondCtrlCLeavesNoTemporaryFileNorHalfARecord) {
    // With 0.5 s between the signals the first stop has had time to get far or finish; with 0.01 s
    // the second comes while it is under way. Both moments must leave the folder in order.
    for (double spacing : {0.5, 0.01}) {
        std::string record = dir_ + "/X.csv";
        auto start = Clock::now();
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=0", "--record", record, "--seconds", "30"}, 30,
                                [start](const std::string &out) {
                                    // Waiting 3 s as well as for the fifth reading lets the fast
                                    // stream collect much data, so that writing the record takes
                                    // long enough to be interrupted.
                                    return contains(out, "reading 5:") && Clock::now() - start > std::chrono::seconds(3);
                                },
                                {SIGINT, SIGINT}, spacing);
        // An exit code above 0 also rules out -1, which would mean that the signal itself ended
        // kivhost.
        EXPECT_GT(o.exit_code, 0) << spacing;
        std::ifstream in(record, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An absent record reads as empty text and is allowed; one that is present must be whole.
        if (!text.empty()) {
            EXPECT_EQ(text.rfind("t,x,y,z\n", 0), 0u);
            EXPECT_EQ(text.back(), '\n') << "the last line is cut";
            std::istringstream lines(text.substr(text.find('\n') + 1));
            std::string line;
            size_t n = 0;
            while (std::getline(lines, line)) {
                double t, x, y, z;
                char rest;
                ++n;
                // The last conversion takes one character more: a full line gives 4, a line with
                // something after z gives 5, and a line cut within its numbers gives fewer than 4.
                ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf%c", &t, &x, &y, &z, &rest), 4)
                    << "line " << n + 1 << ": " << line;
            }
        }
        EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
            << "a temporary file was left behind after Ctrl-C twice, " << spacing << " s apart";
        // Removed so that the second round does not judge the record of the first.
        std::remove(record.c_str());
    }
}

TEST_F(KivhostRecord, RecordThatCannotBeWrittenIsRefusedOrExits3) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    std::string plan = write("plan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\nrecord = \"a.csv\"\n");
    const Case cases[] = {
        {{"run", "pcba", "type=acc", "--record", dir_ + "/a.csv"}, 2,
         "kivhost: --record applies only to \"kiv\"\n"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "/dev/full"}, 2,
         "kivhost: cannot write record '/dev/full': not a regular file\n"},
        {{"plan", plan}, 2, "kivhost: " + plan + ":4:10: record applies only to \"kiv\" items\n"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost(c.args);
        EXPECT_EQ(o.exit_code, c.exit_code) << c.args[1];
        EXPECT_EQ(o.err, c.err);
    }
}

// A disk that fills while a stream is recorded (a file-size limit stands in for it): the item is
// an ERROR of kivhost's own, naming the record, the other items still run, the reports are whole.
TEST_F(KivhostRecord, RecordThatFillsTheDiskIsAnErrorOfTheItem) {
    std::string plan = write("plan.toml",
                             "[[item]]\nname = \"fast\"\nsubcmd = \"kiv\"\nseconds = 4\nrecord = \"fast.csv\"\n"
                             "params = { type = \"acc\", delay = 0 }\n"
                             "[[item]]\nname = \"board\"\nsubcmd = \"calibration\"\nparams = { type = \"acc\" }\n");
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    // SIGXFSZ ignored, so that a write past the limit fails with EFBIG as on a full disk. The
    // reports (about 0.7 MB together, whatever the stream's length) stay below the limit; 4 s
    // of readings at any rate above 8k/s do not.
    Outcome o = run_command({"/bin/sh", "-c", "trap '' XFSZ; exec prlimit --fsize=1000000 \"$0\" \"$@\"", kKivhost,
                             "plan", plan, "--no-db", "--report", report, "--junit", junit, "-q"});
    // The code is 3 and not the 1 of a failed item, as the fault lies in writing and not in the
    // phone.
    EXPECT_EQ(o.exit_code, 3) << o.out << o.err;
    std::string error = "cannot write record '" + dir_ + "/fast.csv': File too large";
    EXPECT_TRUE(contains(o.err, "kivhost: " + error + "\n")) << o.err;
    EXPECT_TRUE(contains(o.out, "[" + error + "]")) << o.out;
    EXPECT_TRUE(contains(o.out, "2 items: 1 passed, 0 failed, 1 error, 0 not run")) << o.out;
    nlohmann::json r = read_json(report);
    EXPECT_EQ(r["items"][0]["outcome"], "ERROR");
    EXPECT_EQ(r["items"][1]["outcome"], "PASS");
    std::ifstream in(junit);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In the XML the quotes around the path are escaped, so the expected text has &apos; where
    // stderr has a plain quote.
    EXPECT_TRUE(contains(xml, "<error type=\"ERROR\" message=\"cannot write record &apos;" + dir_ +
                                  "/fast.csv&apos;: File too large\"")) << xml;
    // The record that could not be completed must not be there at all, since a file under its name
    // would pass for a whole stream.
    EXPECT_FALSE(std::ifstream(dir_ + "/fast.csv").good()) << "a half record was left under its name";
    EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
        << "a temporary file was left behind";
}

// A record never takes the place of another file of the run: the same file however written,
// existing or not, a link to it included.
TEST_F(KivhostRecord, RecordOverAnotherFileOfTheRunIsRefused) {
    const std::string d = dir_ + "/";
    write("r.json", "{}");
    // The link's target is relative, so it points to r.json in the same folder; a record on r.json
    // and a report through link.json then meet in one file.
    ASSERT_EQ(symlink("r.json", (d + "link.json").c_str()), 0);
    auto item = [](const std::string &name, const std::string &record) {
        return "[[item]]\nname = \"" + name + "\"\nsubcmd = \"kiv\"\nseconds = 1\nrecord = \"" + record +
               "\"\nparams = { type = \"acc\" }\n";
    };
    std::string twice = write("twice.toml", item("a", "x.csv") + item("b", "./x.csv"));
    std::string over_report = write("over.toml", item("a", "r.json"));
    std::string over_plan = write("self.toml", item("a", "self.toml"));
    std::string fine = write("fine.toml", item("a", "a.csv"));
    std::string profile = write("p.toml", one_accelerometer("{ value = [0, 0, 9.8] }"));
    write("take.csv", "0.1,0.2,9.8\n");
    write("replay.toml", one_accelerometer("{ kind = \"replay\", file = \"take.csv\" }"));
    // This profile takes its content from another one, so both the base profile and the sample
    // file that the base names have to be guarded, although neither is on the command line.
    write("on-replay.toml", "base = \"replay.toml\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "log.txt", "--log-file", "./log.txt"},
         "--record 'log.txt' and --log-file './log.txt' name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", d + "p.toml", "--device", d + "./p.toml"},
         "--record '" + d + "p.toml' and the device profile '" + d + "./p.toml' name the same file"},
        {{"plan", twice}, twice + ":7:1: record '" + d + "./x.csv' of item 'b' and record '" + d +
                              "x.csv' of item 'a' name the same file"},
        {{"plan", over_report, "--report", d + "r.json"},
         over_report + ":1:1: record '" + d + "r.json' of item 'a' and --report '" + d + "r.json' name the same file"},
        {{"plan", over_report, "--junit", d + "link.json"},
         over_report + ":1:1: record '" + d + "r.json' of item 'a' and --junit '" + d + "link.json' name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "take.csv", "--device", d + "on-replay.toml"},
         "--record 'take.csv' and the sample file '" + d + "take.csv' of the device profile name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "replay.toml", "--device", d + "on-replay.toml"},
         "--record 'replay.toml' and the base profile '" + d + "replay.toml' of the device profile name the same file"},
        {{"plan", over_report, "--db", d + "r.json"},
         over_report + ":1:1: record '" + d + "r.json' of item 'a' and --db '" + d + "r.json' name the same file"},
        {{"plan", fine, "--log-file", d + "sub/../a.csv"},
         fine + ":1:1: record '" + d + "a.csv' of item 'a' and --log-file '" + d + "sub/../a.csv' name the same file"},
        {{"plan", over_plan}, over_plan + ":1:1: record '" + d + "self.toml' of item 'a' and the plan '" + over_plan +
                                  "' name the same file"},
    };
    // The folder has to exist for "sub/../a.csv" to lead back to a.csv.
    ASSERT_EQ(mkdir((d + "sub").c_str(), 0700), 0);
    for (const Case &c : cases) {
        // From the test's folder, so that relative paths land there.
        Outcome o = run_command(with({"/bin/sh", "-c", "cd '" + dir_ + "' && exec \"$0\" \"$@\"", kKivhost},
                                     with(c.args, {"-q"})));
        // The folder change in the shell lets names without a folder, such as "take.csv", meet the
        // full paths that the profile gives. "$0" is kivhost and "$@" its arguments, so they need
        // no further quoting.
        EXPECT_EQ(o.exit_code, 2) << c.err;
        EXPECT_EQ(o.err, "kivhost: " + c.err + "\n");
        EXPECT_EQ(o.out, "");
    }
}

// A timed replay plays what the phone delivered: a 50 Hz record replayed into a stream that
// asks for 200 Hz still gives its values in order, at 50 Hz.
TEST_F(KivhostRecord, TimedReplayKeepsTheRecordedRateWhateverTheDelay) {
    // Each axis but the last moves with each reading, so the order can be checked value by value.
    std::string ramp = write("ramp.toml", one_accelerometer("{ kind = \"ramp\", start = [1, 2, 3], step = [0.25, -1, 0] }"));
    std::string first = dir_ + "/first.csv", second = dir_ + "/second.csv", out;
    Recorded a = record_stream(ramp, "20", "2", first, out);
    ASSERT_GT(a.values.size(), 80u);

    std::string replay = write("replay.toml", one_accelerometer("{ kind = \"replay\", file = \"first.csv\" }"));
    // A delay of 5 ms asks for 200 Hz, while the record gives 50. The default lower limit on the
    // rate would fail that, so it is set to 1 Hz; record_stream expects exit code 0.
    Recorded b = record_stream(replay, "5", "2", second, out, {"--min-rate-hz", "1"});
    // Both streams last 2 s at the same rate, so their numbers of readings should agree within
    // five. A replay at the requested rate would bring about four times as many.
    EXPECT_NEAR(static_cast<double>(b.values.size()), static_cast<double>(a.values.size()), 5.0);
    size_t n = std::min(a.values.size(), b.values.size());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(b.values[i], a.values[i]) << "reading " << i + 1;
    EXPECT_NEAR(rate(b), rate(a), rate(a) * 0.1);
    // The rate in the printed summary has to agree with the one worked out from the record's
    // times.
    EXPECT_NEAR(number_after(out, "rate: "), rate(a), rate(a) * 0.1) << out;
}

// A gap in the times is a gap in the stream; one of 2^31 seconds neither hangs the stop nor
// overflows, and a replay that loops keeps its rate.
TEST_F(KivhostRecord, GapsInTheTimesAreGapsInTheStream) {
    // Writes a record with even steps and one gap after its middle reading. For 60 readings the
    // gap follows the 30th, at 29 * 0.02 = 0.58 s, and ends at 1.08 s, inside the 1.5 s that are
    // streamed.
    auto timed = [](int readings, double step, double gap_after) {
        std::string text = "t,x,y,z\n";
        double t = 0;
        for (int i = 0; i < readings; ++i) {
            text += std::to_string(t) + ",0,0," + std::to_string(i) + "\n";
            t += i + 1 == readings / 2 ? gap_after : step;
        }
        return text;
    };
    write("gap.csv", timed(60, 0.02, 0.5));
    // The third time is 2^31 seconds away, which a signed 32-bit count of seconds cannot hold. The
    // stream ends after its 1.5 s without waiting for it.
    write("huge.csv", "t,x,y,z\n0,0,0,1\n0.02,0,0,2\n2147483648,0,0,3\n");
    // The four samples last 0.06 s, so the stream goes through them many times, and the step from
    // the last back to the first must not show as a gap.
    write("loop.csv", "t,value\n0,1\n0.02,2\n0.04,3\n0.06,4\n");
    struct Case {
        std::string file;
        double largest_gap_ms;
        double rate_hz;  // 0: not judged
    };
    // A largest gap of -1 marks the file whose stream has just two readings. A gap of 500 ms is
    // taken within 10 % plus 5 ms, so between 445 and 555.
    const Case cases[] = {{"gap.csv", 500, 0}, {"huge.csv", -1, 0}, {"loop.csv", 20, 50}};
    for (const Case &c : cases) {
        std::string profile = write("p.toml", one_accelerometer("{ kind = \"replay\", file = \"" + c.file + "\" }"));
        // Both limits are loosened so that the gap itself does not fail the stream: the long pause
        // lowers the mean rate, and 1000 ms leaves room for the 500.
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1.5", "-q", "--device", profile,
                                 "--min-rate-hz", "1", "--max-gap-ms", "1000"},
                                30);
        EXPECT_LT(o.seconds, 10.0) << c.file;
        if (c.largest_gap_ms < 0) {
            // Two readings, then none: the stream fails for want of readings, on time.
            EXPECT_TRUE(contains(o.out, "stream of Acc: 2 readings")) << o.out;
            continue;
        }
        EXPECT_EQ(o.exit_code, 0) << c.file << "\n" << o.out << o.err;
        EXPECT_NEAR(number_after(o.out, "largest gap: "), c.largest_gap_ms, c.largest_gap_ms * 0.1 + 5) << o.out;
        if (c.rate_hz) {
            EXPECT_NEAR(number_after(o.out, "rate: "), c.rate_hz, c.rate_hz * 0.1) << o.out;
        }
    }
}

// Times that a stream cannot have are refused with the file and the line, before the module
// is called.
TEST_F(KivhostRecord, BadTimesAreRefusedWithTheirLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"t,x,y,z\n0,1,2,3\n0.5,1,2,3\n0.25,1,2,3\n", ":4: the time 0.25 is before the line above"},
        {"t,x,y,z\n0,1,2,3\nnan,1,2,3\n", ":3: the time 'nan' is not a finite number of seconds"},
        {"t,x,y,z\n0,1,2,3\ninf,1,2,3\n", ":3: the time 'inf' is not a finite number of seconds"},
        {"t,x,y,z\n-0.5,1,2,3\n", ":2: the time -0.5 is before the stream began (below 0)"},
        {"# from the bench\nt,x,y,z\n0,1,2,3\nsoon,1,2,3\n", ":4: the time 'soon' is not a finite number of seconds"},
        {"t,x,y,z\n1e300,1,2,3\n", ":2: the time 1e300 is beyond 4294967296 seconds"},
    };
    // The profile is written once and names bad.csv; the loop changes only what is in that file.
    std::string profile = write("p.toml", one_accelerometer("{ kind = \"replay\", file = \"bad.csv\" }"));
    for (const auto &[text, message] : cases) {
        write("bad.csv", text);
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "--seconds", "1", "--device", profile});
        EXPECT_EQ(o.exit_code, 2) << message;
        EXPECT_EQ(o.err, "kivhost: " + dir_ + "/bad.csv" + message + "\n");
        EXPECT_EQ(o.out, "");
    }
}

// A station's log taken back to the bench: the phone plan on a faulty phone with --log-file,
// imported, and its board tests run again on the rebuilt phone give, item by item, the same
// statuses and the same readings.
class KivhostImportLog : public KivhostFiles {};

// Takes a log from the line to the bench: the plan runs on a faulty phone, its log is imported
// into a phone and a plan, and that plan runs on that phone. The two reports are then compared.
TEST_F(KivhostImportLog, FaultyPhoneRebuiltFromItsLogFailsTheSameWay) {
    for (const char *profile : {"accel-offset.toml", "dead-gyroscope.toml"}) {
        SCOPED_TRACE(profile);
        std::string log = dir_ + "/station.log", line = dir_ + "/line.json", bench = dir_ + "/bench.json";
        std::string out = dir_ + "/bench";
        Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--device", kSource + "/profiles/" + profile,
                                 "--log-file", log, "--report", line, "-q"});
        // Exit code 1 is required here, because a phone that passed would leave no failure to
        // reproduce.
        ASSERT_EQ(o.exit_code, 1) << o.err;
        // A factory host puts its own prefix before each line; only the module's texts count.
        ASSERT_EQ(std::system(("sed -i 's/^/12-23 05:55:01.123  4242  4243 I kivhost: /' '" + log + "'").c_str()), 0);
        o = run_kivhost({"import-log", log, "-o", out});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_TRUE(contains(o.out, "14 sensors")) << o.out;
        o = run_kivhost({"plan", out + "/board-tests.toml", "--device", out + "/phone.toml", "--report", bench, "-q"});
        EXPECT_EQ(o.exit_code, 1) << o.err;

        std::vector<nlohmann::json> on_line;
        // Held in a variable so that it outlives the loop: iterating over a part of the temporary
        // returned by read_json would use it after its destruction.
        nlohmann::json line_report = read_json(line);
        for (const nlohmann::json &item : line_report["items"])
            if (item["subcmd"] == "pcba") on_line.push_back(item);
        nlohmann::json again = read_json(bench)["items"];
        // The imported plan holds board tests only, so the line's items are filtered to "pcba"
        // before the two lists are paired by position.
        ASSERT_EQ(again.size(), on_line.size());
        int failed = 0;
        for (size_t i = 0; i < on_line.size(); ++i) {
            SCOPED_TRACE(on_line[i]["name"].get<std::string>());
            EXPECT_EQ(again[i]["status"], on_line[i]["status"]);
            for (auto &[key, value] : again[i]["params"].items())
                EXPECT_EQ(value, on_line[i]["params"][key]) << key;
            // Collects the result texts and then the log lines that contain the given part.
            // Comparing the lists checks readings and limits in their order, while lines that
            // carry other text play no part.
            auto texts = [](const nlohmann::json &item, const std::string &part) {
                std::vector<std::string> out;
                for (const nlohmann::json &r : item["results"]) out.push_back(r["text"]);
                for (const nlohmann::json &l : item["log"]) {
                    std::string text = l["text"];
                    if (contains(text, part)) out.push_back(text);
                }
                return out;
            };
            EXPECT_EQ(texts(again[i], "limitation for sensor("), texts(on_line[i], "limitation for sensor("));
            // Adds 1 for each board test with a status other than 0, so that the comparison cannot
            // succeed on two runs in which nothing failed.
            failed += on_line[i]["status"] != 0;
        }
        EXPECT_GE(failed, 2);  // the faulty sensor's and the hall sensor's
    }
}

TEST_F(KivhostImportLog, LogWithoutTheModulesLinesIsRefused) {
    std::string log = write("other.log", "12-23 05:55:01 I wifi: connected\n");
    Outcome o = run_kivhost({"import-log", log, "-o", dir_ + "/out"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "kivhost: " + log + ": no sensor of the module found in the log\n");
    // This line is a reading that the importer knows, so the refusal that follows comes from the
    // output folder, which is an existing file.
    std::string one = write("one.log", "from sensor(Acc) received data: x=1.00000, y=2.00000, z=3.00000\n");
    o = run_kivhost({"import-log", one, "-o", one});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "kivhost: cannot write into '" + one + "': Not a directory\n");
    o = run_kivhost({"run", "pcba", "type=acc", "--log-file", "/dev/full"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "kivhost: cannot write log file '/dev/full': not a regular file\n");
}

// `kivhost report --html`: the page of a plan's JSON report, read as a file and, where Debian's
// chromium is installed, drawn by a headless browser.
class KivhostHtml : public KivhostFiles {
  protected:
    // The line-check plan on its phone: every outcome, a board test, a judged stream.
    std::string line_check_report() {
        // The report is written to one name in the test's folder, so a second call within a test
        // replaces the first report.
        std::string report = dir_ + "/report.json";
        Outcome o = run_kivhost({"plan", write("plan.toml", kLineCheckPlan), "--device",
                                 write("line.toml", kLineCheckProfile), "--report", report, "--serial", "SN-42",
                                 "-q"});
        EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
        return report;
    }

    // The report with text that would end a <script> element or a line of script in every
    // name, and values that are not finite.
    std::string hostile_report() {
        // Starts from a real report and changes single fields, so the page still has its usual
        // items and six charts.
        nlohmann::json j = read_json(line_check_report());
        j["plan"]["name"] = kHostile;
        j["items"][0]["name"] = kHostile;
        j["items"][2]["stream"]["sensor"] = kHostile;  // in the charts' titles
        auto &z = j["items"][0]["measurements"]["reported"][2];
        // A number that is not finite cannot be written in JSON, so the report holds null and
        // gives the word in value_text.
        z["value"] = nullptr;
        z["value_text"] = "nan";
        j["items"][0]["measurements"]["attempts"][1]["measurements"][0]["value"] = nullptr;
        j["items"][0]["measurements"]["attempts"][1]["measurements"][0]["value_text"] = "inf";
        // Results keep the module's text, so here the NaN and the infinity are put where the
        // stream's chart gets its points from.
        j["items"][2]["results"][3]["text"] = "Acc\nx = nan\ny = inf\nz = 9.81\n";
        return write("hostile.json", j.dump());
    }

    std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // U+2028 is in the text because older JavaScript took it as the end of a line within a string,
    // although JSON allows it. The comment opener matters because it changes how an HTML parser
    // reads a script element.
    static constexpr const char *kHostile =
        "</script><script>document.body.dataset.render='hacked'</script><!-- \u2028 & \"x\"";
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The JSON block the page's script draws from.
std::string page_data(const std::string &page) {
    // The block ends at the first closing tag after its start. That works only while the data has
    // its "<" written as an escape, which the test with hostile text checks.
    const std::string open = "<script type=\"application/json\" id=\"kiv-data\">";
    size_t from = page.find(open);
    if (from == std::string::npos) return "";
    from += open.size();
    return page.substr(from, page.find("</script>", from) - from);
}

TEST_F(KivhostHtml, PageHoldsTheRunsTableAndAChartPerPlot) {
    std::string report = line_check_report(), html = dir_ + "/page.html";
    Outcome o = run_kivhost({"report", "--html", html, report});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // Six charts come from three axes of the stream and three of the accelerometer's board test.
    // The items that gave no measurement have none.
    EXPECT_EQ(o.out, html + ": 5 items, 6 charts\n");
    std::string page = read(html);
    // Self-contained: nothing fetched from elsewhere.
    EXPECT_FALSE(contains(page, "<script src") || contains(page, "<link") || contains(page, "url(")) << page.substr(0, 400);
    EXPECT_TRUE(contains(page, "Chart.js v"));
    // The number of canvases has to match the number in the printed line and the length of the
    // chart list below.
    EXPECT_EQ(count_of(page, "<canvas"), 6u);
    EXPECT_TRUE(contains(page, "<tr><th>serial</th><td>SN-42</td></tr>"));
    // The module stuck in the gyroscope's test, so the run did not finish.
    EXPECT_TRUE(contains(page, "<span class=\"banner warn\">INCOMPLETE</span>5 items: 1 passed, 2 failed, 1 error, "
                               "1 not run (the run did not finish)"));
    for (const char *verdict : {"v-fail\">FAIL", "v-pass\">PASS", "v-error\">ERROR", "v-not-run\">NOT RUN"})
        EXPECT_TRUE(contains(page, "<td class=\"verdict " + std::string(verdict) + "</td>")) << verdict;
    EXPECT_TRUE(contains(page, "<span class=\"m out\">z = 11.78000 ✗ <span class=\"lim\">[9.30000, 10.30000]</span> m/s²</span>"));
    EXPECT_TRUE(contains(page, "<td>z = 11.78000 outside [9.30000, 10.30000] m/s²</td>"));
    EXPECT_TRUE(contains(page, "<td>failed (status -1), as the item expects</td>"));
    EXPECT_TRUE(contains(page, "no answer from module_run within 0.50 s"));

    nlohmann::json data = nlohmann::json::parse(page_data(page));
    ASSERT_EQ(data["charts"].size(), 6u);
    std::vector<std::string> charts;
    for (const auto &c : data["charts"]) charts.push_back(c["kind"].get<std::string>() + " " + c["title"].get<std::string>());
    EXPECT_EQ(charts, (std::vector<std::string>{"stream Acc x", "stream Acc y", "stream Acc z", "attempts x (m/s²)",
                                                 "attempts y (m/s²)", "attempts z (m/s²)"}));
    // Position 5 is the last title in the list above, the attempts on z: three tries at 11.78
    // against limits of 9.3 and 10.3, so the chart is marked as failed.
    const auto &z = data["charts"][5];
    EXPECT_EQ(z["labels"], nlohmann::json::parse(R"(["attempt 1", "attempt 2", "attempt 3"])"));
    EXPECT_EQ(z["values"], nlohmann::json::parse("[11.78, 11.78, 11.78]"));
    EXPECT_EQ(z["low"], 9.3);
    EXPECT_EQ(z["high"], 10.3);
    EXPECT_TRUE(z["failed"].get<bool>());
    const auto &stream_z = data["charts"][2];
    EXPECT_EQ(stream_z["points"].size(), 25u);  // every reading of half a second at 50 Hz
    EXPECT_EQ(stream_z["low"], 9.7);
}

TEST_F(KivhostHtml, TextFromTheReportStaysText) {
    std::string html = dir_ + "/page.html";
    Outcome o = run_kivhost({"report", "--html", html, hostile_report()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::string page = read(html);
    // Three openings and three closings mean that no name from the report has opened or closed a
    // script element.
    EXPECT_EQ(count_of(page, "<script"), 3u);  // the data, Chart.js, the page's own
    EXPECT_EQ(count_of(page, "</script>"), 3u);
    EXPECT_EQ(count_of(page, "<!--"), 0u);
    EXPECT_TRUE(contains(page, "<h1>Plan &lt;/script&gt;&lt;script&gt;document.body.dataset.render=&apos;hacked&apos;"
                               "&lt;/script&gt;&lt;!-- \u2028 &amp; &quot;x&quot;</h1>"));
    std::string data = page_data(page);
    EXPECT_FALSE(contains(data, "\u2028"));
    EXPECT_TRUE(contains(data, "\\u003c/script\\u003e\\u003cscript\\u003e"));
    EXPECT_TRUE(contains(data, "\\u2028 \\u0026 \\\"x\\\""));
    // Values that are not finite are text in the table and in the chart's title, gaps in its plot.
    EXPECT_TRUE(contains(page, "<span class=\"m out\">z = nan ✗"));
    nlohmann::json charts = nlohmann::json::parse(data)["charts"];
    EXPECT_EQ(charts[3]["title"], "x (m/s²): attempt 2 inf");
    EXPECT_EQ(charts[3]["values"][1], nullptr);
    // The point keeps its place on the time axis and has null as its value, so the line is broken
    // there and the points after it are not moved.
    EXPECT_EQ(charts[0]["points"][3], nlohmann::json::parse("[" + charts[0]["points"][3][0].dump() + ", null]"));
}

TEST_F(KivhostHtml, BadReportIsRefusedInOneLine) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // would block a reader for ever
    std::string d = dir_ + "/";
    struct Case {
        std::string report, error;
    };
    // The rows go from files that cannot be read through text that is no JSON to JSON of another
    // shape. The last one nests 100 arrays where 64 levels are allowed, so it must be refused for
    // its depth.
    const Case cases[] = {
        {d + "missing.json", "cannot read report '" + d + "missing.json': No such file or directory"},
        {dir_, "cannot read report '" + dir_ + "': Is a directory"},
        {d + "fifo", "cannot read report '" + d + "fifo': not a regular file"},
        {"/dev/zero", "cannot read report '/dev/zero': not a regular file"},
        {write("empty.json", ""), "cannot read report '" + d + "empty.json': not JSON"},
        {write("text.json", "PASS\n"), "cannot read report '" + d + "text.json': not JSON"},
        {write("list.json", "[1, 2]"), "cannot read report '" + d + "list.json': not a kivhost plan report (no plan and items)"},
        {write("junit.json", R"({"plan": {"name": "p"}, "items": [1]})"),
         "cannot read report '" + d + "junit.json': an item is not an object"},
        {write("deep.json", R"({"plan": {}, "items": [)" + std::string(100, '[') + std::string(100, ']') + "]}"),
         "cannot read report '" + d + "deep.json': nested more than 64 levels deep, not a kivhost plan report"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost({"report", "--html", d + "page.html", c.report}, 20);
        EXPECT_EQ(o.exit_code, 2) << c.report;
        EXPECT_EQ(o.err, "kivhost: " + c.error + "\n");
        EXPECT_EQ(o.out, "");
        // After each refusal the page must not exist, not even as an empty file.
        EXPECT_NE(access((d + "page.html").c_str(), F_OK), 0) << c.report;
    }
}

TEST_F(KivhostHtml, PageThatCannotBeWrittenFailsWithStatus3) {
    std::string report = line_check_report(), before = read(report);
    struct Case {
        std::string html, error;
        int code;
    };
    // The first two are output failures and give 3. The third would overwrite the report with its
    // own page and is refused as bad input with 2.
    const Case cases[] = {
        {"/dev/full", "cannot write HTML page '/dev/full': No space left on device", 3},
        {dir_ + "/none/page.html", "cannot write HTML page '" + dir_ + "/none/page.html': No such file or directory", 3},
        {report, "--html names the report itself '" + report + "'", 2},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost({"report", "--html", c.html, report});
        EXPECT_EQ(o.exit_code, c.code) << c.html;
        EXPECT_EQ(o.err, "kivhost: " + c.error + "\n");
    }
    // The text read before the attempts is compared, so even a report that was opened and written
    // again in part would be noticed.
    EXPECT_EQ(read(report), before);
    Outcome o = run_command({"/bin/sh", "-c", "'" + kKivhost + "' report --html '" + dir_ + "/page.html' '" + report +
                                                  "' > /dev/full"});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(o.err, "kivhost: cannot write standard output: No space left on device\n");
    // No temporary file left beside the report.
    Outcome listing = run_command({"/bin/ls", "-A", dir_});
    // The listing includes dot files, so the four names are the whole folder. page.html is among
    // them: the page was complete before the line on stdout failed.
    EXPECT_EQ(listing.out, "line.toml\npage.html\nplan.toml\nreport.json\n");
}

// The line check's accelerometer board test, which the offset accelerometer fails, and a
// light board test.
std::string board_plan() {
    // Cuts the line-check plan just before its hall item, keeping the header, the defaults and the
    // accelerometer's board test, and adds the light item behind them.
    std::string plan = kLineCheckPlan;
    return plan.substr(0, plan.find("[[item]]\nname = \"hall board\"")) +
           "[[item]]\nname = \"light board\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"lig\"\n"
           "min_limit = 10.0\nmax_limit = 2000.0\n";
}

class KivhostHistory : public KivhostHtml {
  protected:
    // Three runs: SN-1 passes, SN-2 fails on its offset accelerometer and passes again.
    std::string line_history() {
        std::string db = dir_ + "/results.sqlite", plan = write("board.toml", board_plan());
        const std::vector<std::string> runs[] = {
            {"--serial", "SN-1"},
            {"--serial", "SN-2", "--device", kSource + "/profiles/accel-offset.toml"},
            {"--serial", "SN-2", "--seed", "2"},
        };
        // The three runs go into one database in this order, which the yields depend on. Exit code
        // 1 is expected of the run with the offset phone; only 2, a refused command, would mean
        // that nothing was stored.
        for (const auto &run : runs) {
            Outcome o = run_kivhost(with({"plan", plan, "--db", db, "-q"}, run));
            EXPECT_NE(o.exit_code, 2) << o.err;
        }
        return db;
    }
};

TEST_F(KivhostHistory, PageHoldsYieldsAndAHistogramPerMeasurement) {
    std::string db = line_history(), html = dir_ + "/line.html";
    Outcome o = run_kivhost({"report", "--html", html, "--db", db});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, html + ": 2 items, 4 charts\n");
    std::string page = read(html);
    // Three runs of two units: SN-1 passed at once and SN-2 only at its second try. So one of two
    // passed the first time, 50.0 %, and both in the end, 100.0 %.
    EXPECT_TRUE(contains(page, "<tr class=\"bad\"><td>line check</td><td>acc board</td><td class=\"num\">3</td>"
                               "<td class=\"num\">2</td><td class=\"num\">50.0 %</td><td class=\"num\">100.0 %</td>"));
    EXPECT_TRUE(contains(page, "<tr><td>line check</td><td>light board</td><td class=\"num\">3</td>"));
    nlohmann::json charts = nlohmann::json::parse(page_data(page))["charts"];
    ASSERT_EQ(charts.size(), 4u);
    // The charts follow the measurements: x, y and z of the accelerometer, then the light.
    // Position 2 is z, with one of its three values outside, from the offset phone.
    const auto &z = charts[2];
    EXPECT_EQ(z["kind"], "histogram");
    EXPECT_EQ(z["title"].get<std::string>().rfind("z (m/s²): n = 3, mean ", 0), 0u) << z["title"];
    EXPECT_TRUE(contains(z["title"], ", 1 outside"));
    EXPECT_EQ(z["low"], 9.3);
    EXPECT_EQ(z["high"], 10.3);
    EXPECT_TRUE(z["failed"].get<bool>());
    EXPECT_FALSE(charts[0]["failed"].get<bool>());
    size_t counted = 0;
    // The third entry of a bin is its count; the sum over the bins must give back the three runs.
    for (const auto &bin : z["bins"]) counted += bin[2].get<size_t>();
    EXPECT_EQ(counted, 3u);
    EXPECT_LE(z["from"].get<double>(), 9.3);
    // The axis has to reach from the lower limit to the value of the offset phone, so that both
    // can be drawn.
    EXPECT_GE(z["to"].get<double>(), 11.78);

    // Another plan's history is empty; options that select nothing sensible are bad input.
    o = run_kivhost({"report", "--html", html, "--db", db, "--plan", "other"});
    EXPECT_EQ(o.out, html + ": 0 items, 0 charts\n");
    EXPECT_TRUE(contains(read(html), "No runs to show."));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The third row writes r.json while the table is being built, so the file exists for the last
    // row, which names it again. A report and a database exclude each other, and giving neither is
    // refused with the same words.
    const Case cases[] = {
        {{"--db", db, "--since", "yesterday"},
         "--since 'yesterday' is no date (YYYY-MM-DD) or UTC time (YYYY-MM-DDTHH:MM[:SS][Z])"},
        {{"--db", dir_ + "/none.sqlite"},
         "no results database '" + dir_ + "/none.sqlite' (kivhost plan writes one; --db names another)"},
        {{"--db", db, write("r.json", "{}")}, "report: give a plan's JSON report or --db, one of them"},
        {{}, "report: give a plan's JSON report or --db, one of them"},
        {{dir_ + "/r.json", "--plan", "line check"}, "report: --plan, --since, --station and --line select runs of --db"},
    };
    for (const Case &c : cases) {
        Outcome bad = run_kivhost(with({"report", "--html", dir_ + "/bad.html"}, c.args));
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_EQ(bad.err, "kivhost: " + c.error + "\n");
    }
}

class KivhostBrowser : public KivhostHtml {
  protected:
    // The base fixture is set up first. A skip in SetUp keeps the test body from running, so a
    // machine without the browser reports a skipped test and not a failed one.
    void SetUp() override {
        KivhostHtml::SetUp();
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << kChromium << " is not installed (apt-get install chromium): the page is not drawn";
    }

    // Chromium headless on the page with these arguments, killed after a minute.
    Outcome chromium(const std::string &html, const std::vector<std::string> &args) {
        // timeout ends the browser after 60 s and kills it 5 s later if need be, which is before
        // the 90 s of run_command. The browser's own data goes into the test's folder and leaves
        // with it.
        std::vector<std::string> command{"/usr/bin/timeout", "-k", "5", "60", kChromium, "--headless", "--no-sandbox",
                                         "--disable-gpu", "--user-data-dir=" + dir_ + "/chromium"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back("file://" + html);
        return run_command(command, 90);
    }

    static constexpr const char *kChromium = "/usr/bin/chromium";
};

TEST_F(KivhostBrowser, ChromiumDrawsEveryChartOfThePage) {
    // Both reports are made before the loop begins. The hostile one has its own file name, so
    // making it leaves the first usable.
    for (const std::string &report : {line_check_report(), hostile_report()}) {
        SCOPED_TRACE(report);
        std::string html = dir_ + "/page.html";
        ASSERT_EQ(run_kivhost({"report", "--html", html, report}).exit_code, 0);
        Outcome dom = chromium(html, {"--dump-dom"});
        ASSERT_EQ(dom.exit_code, 0) << dom.err;
        // Set by the page's script once every chart is drawn; an error's text otherwise.
        EXPECT_TRUE(contains(dom.out, "<body data-render=\"ok\" data-charts=\"6\">")) << dom.out.substr(0, 2000);
        EXPECT_EQ(count_of(dom.out, "<canvas"), 6u);
        EXPECT_EQ(count_of(dom.out, "data-drawn=\"true\""), 6u);
        // Had the script in the names run, it would have set the body's data-render attribute to
        // that word, and the dump would show it directly before a closing quote.
        EXPECT_FALSE(contains(dom.out, "hacked\""));
    }
    std::string db = dir_ + "/results.sqlite";
    Outcome plan = run_kivhost({"plan", write("board.toml", board_plan()), "--db", db, "-q"});
    // The default phone passes both board tests, so the database holds one passing run with the
    // four measurements that become the four charts.
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    ASSERT_EQ(run_kivhost({"report", "--html", dir_ + "/line.html", "--db", db}).exit_code, 0);
    Outcome dom = chromium(dir_ + "/line.html", {"--dump-dom"});
    EXPECT_TRUE(contains(dom.out, "<body data-render=\"ok\" data-charts=\"4\">")) << dom.out.substr(0, 2000);

    std::string png = dir_ + "/page.png";
    // Taken from page.html as the loop left it, which is the page of the hostile report.
    Outcome shot = chromium(dir_ + "/page.html", {"--screenshot=" + png, "--window-size=1200,1600"});
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    std::string image = read(png);
    EXPECT_GT(image.size(), 10000u);
    // These eight bytes open each PNG file, so the check tells an image from an error text; the
    // size above guards against one with next to nothing in it.
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
}
