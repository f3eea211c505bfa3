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

const std::string kKivhost = KIV_BIN_DIR "/kivhost";
const std::string kSource = KIV_SOURCE_DIR;

struct Outcome {
    int exit_code = -1;  // -1: killed or did not exit
    std::string out;
    std::string err;
    double seconds = 0;
};

// Runs kivhost with these arguments. `watch` sees stdout as it grows and may return true once
// to have `signals` sent, a tenth of a second apart. A run that outlives `limit` seconds is
// killed and fails the test.
Outcome run_kivhost(const std::vector<std::string> &args, double limit = 60,
                    const std::function<bool(const std::string &)> &watch = {},
                    const std::vector<int> &signals = {SIGINT}) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        std::vector<char *> argv{const_cast<char *>(kKivhost.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome o;
    bool interrupted = false, open_out = true, open_err = true;
    while (open_out || open_err) {
        double left = limit - std::chrono::duration<double>(Clock::now() - start).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "kivhost did not finish within " << limit << " s";
            break;
        }
        pollfd fds[2] = {{open_out ? out_pipe[0] : -1, POLLIN, 0}, {open_err ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? open_out : open_err) = false;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buffer, static_cast<size_t>(n));
        }
        if (watch && !interrupted && watch(o.out)) {
            for (size_t i = 0; i < signals.size(); ++i) {
                if (i) usleep(100000);
                kill(pid, signals[i]);
            }
            interrupted = true;
            start = Clock::now();  // from here on `limit` bounds the shutdown
        }
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    return o;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Files for one test in a directory of its own.
class KivhostFiles : public TempFiles {};

class KivhostProfile : public KivhostFiles {};
class KivhostPlan : public KivhostFiles {};
class KivhostBadInput : public KivhostFiles {};

// A profile of one accelerometer; `signal` is the inline table of its signal.
std::string one_accelerometer(const std::string &signal) {
    return "[[sensor]]\nname = \"Accel\"\nhandle = 1\ntype = \"accelerometer\"\nsignal = " +
           signal + "\n";
}

double number_after(const std::string &text, const std::string &label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::atof(text.c_str() + at + label.size());
}

const std::vector<std::string> kAccLimits = {"type=acc",          "delay=20",
                                             "x_min_limit=-0.5",  "x_max_limit=0.5",
                                             "y_min_limit=-0.5",  "y_max_limit=0.5",
                                             "z_min_limit=9.3",   "z_max_limit=10.3"};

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
    EXPECT_FALSE(contains(o.out, "[3] ")) << o.out;
    EXPECT_FALSE(contains(o.out, "[2] ")) << o.out;
    EXPECT_TRUE(contains(o.out, "result pcba: Acc")) << o.out;
}

TEST(KivhostRun, AccelerometerOffsetFailsItsBoardTest) {
    Outcome o = run_kivhost(with({"run", "pcba", "--device", kSource + "/profiles/accel-offset.toml"}, kAccLimits));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_NEAR(number_after(o.out, "z = "), 11.81, 0.2) << o.out;
    EXPECT_TRUE(contains(o.out, "status: -1"));
}

// What the module itself refuses comes back as its own log line and status.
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
        Outcome o = run_kivhost(c.args);
        EXPECT_EQ(o.exit_code, 1) << c.line;
        EXPECT_TRUE(contains(o.out, c.line)) << o.out;
        EXPECT_TRUE(contains(o.out, "status: -1")) << o.out;
    }
}

TEST_F(KivhostProfile, CalibrationLibraryChoiceAndOutcomes) {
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
        EXPECT_EQ(o.exit_code, c.status == "status: 0" ? 0 : 1);
        EXPECT_TRUE(contains(o.out, c.line)) << c.line << "\n" << o.out;
    }
}

TEST_F(KivhostProfile, ReplayedSamplesComeFromACsvBesideTheProfile) {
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
    EXPECT_TRUE(contains(o.out, "VORN SENSOR: hw_get_module() call failed, error=No such file or directory"))
        << o.out;
}

TEST(KivhostStream, ReportsRateNearRequestedAndStopsOnTime) {
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "2"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    double rate = number_after(o.out, "rate: ");
    EXPECT_GT(rate, 35.0) << o.out;
    EXPECT_LT(rate, 65.0) << o.out;
    EXPECT_TRUE(contains(o.out, "50.0 Hz requested (delay 20 ms)")) << o.out;
    EXPECT_TRUE(contains(o.out, "largest gap: ")) << o.out;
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
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20"}, 15,
                            [](const std::string &out) { return contains(out, "reading 5:"); });
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_LT(o.seconds, 5.0);  // from SIGINT to exit
    EXPECT_TRUE(contains(o.out, "stream of Acc: ")) << o.out;
    EXPECT_TRUE(contains(o.out, "module stop finished")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

TEST_F(KivhostProfile, StuckSensorIsWarnedAbout) {
    std::string profile = write("still.toml", one_accelerometer("{ value = [0.1, 0.2, 9.7] }"));
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q",
                             "--device", profile});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "warning: Acc looks stuck")) << o.out;
    EXPECT_TRUE(contains(o.out, "x: mean 0.10000, sd 0.00000")) << o.out;
}

TEST(KivhostStream, TerminalShowsOneUpdatingLine) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(kKivhost.c_str(), kKivhost.c_str(), "run", "kiv", "type=acc", "delay=20",
              "--seconds", "0.5", "--log-level", "5", static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(contains(out, "\r\033[KAcc: x = ")) << out;
    EXPECT_FALSE(contains(out, "reading 1:")) << out;
    EXPECT_TRUE(contains(out, "stream of Acc: ")) << out;
}

nlohmann::json read_json(const std::string &path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

size_t plan_item_count() {
    std::ifstream in(kSource + "/plans/phone.toml");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind("[[item]]", 0) == 0;
    return n;
}

TEST_F(KivhostPlan, DefaultPlanPassesAndReportsEveryItem) {
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--report", report, "--junit", junit}, 120);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    size_t items = plan_item_count();
    EXPECT_TRUE(contains(o.out, std::to_string(items) + " of " + std::to_string(items) + " items passed")) << o.out;

    nlohmann::json j = read_json(report);
    ASSERT_EQ(j["items"].size(), items);
    EXPECT_TRUE(j["passed"].get<bool>());
    for (const auto &item : j["items"]) {
        SCOPED_TRACE(item["name"].get<std::string>());
        EXPECT_EQ(item["verdict"], "PASS");
        EXPECT_TRUE(item["params"].contains("type"));
        EXPECT_EQ(item["params"]["delay"], "20");  // from the plan's defaults
        EXPECT_TRUE(item["status"].is_number_integer());
        EXPECT_GT(item["duration"].get<double>(), 0.0);
        EXPECT_FALSE(item["log"].empty());
        EXPECT_TRUE(item["log"][0].contains("level"));
        if (item["subcmd"] == "pcba") {
            ASSERT_EQ(item["results"].size(), 1u);
            EXPECT_EQ(item["results"][0]["subcmd"], "pcba");
        }
        if (item["subcmd"] == "kiv") {
            EXPECT_GT(item["stream"]["readings"].get<int>(), 100);
            EXPECT_EQ(item["results"].size(), item["stream"]["readings"].get<size_t>());
        }
    }

    std::ifstream in(junit);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(xml, "tests=\"" + std::to_string(items) + "\" failures=\"0\""));
    size_t cases = 0;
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
        bool gyroscope = item["params"]["type"].get<std::string>().rfind("gyr", 0) == 0;
        gyroscope_items += gyroscope;
        EXPECT_EQ(item["passed"].get<bool>(), !gyroscope) << item["name"];
    }
    EXPECT_GT(gyroscope_items, 0u);
}

// Bad input: one clear line on stderr, exit status 2, and nothing run (no module output).
TEST_F(KivhostBadInput, BadInputIsRefusedBeforeAnythingRuns) {
    write("syntax.toml", "[[sensor]]\nname = \"a\"\ntype = \n");
    write("badtype.toml", "[[sensor]]\nname = \"a\"\ntype = \"acc\"\n");
    write("typo.toml", "[[sensor]]\nname = \"a\"\ntype = 1\nnosie = 0.1\n");
    write("badcsv.toml", one_accelerometer("{ kind = \"replay\", file = \"bad.csv\" }"));
    write("bad.csv", "x,y,z\n1,2,3\n1,two,3\n");
    write("badplan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n[item.params\n");
    write("noseconds.toml", "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\n");
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // would block a reader for ever
    write("zeroreplay.toml", one_accelerometer("{ kind = \"replay\", file = \"/dev/zero\" }"));
    write("listcount.toml", "[faults]\nlist_count = 2147483647\n");
    write("infseconds.toml", "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = inf\n");
    write("hugetimeout.toml", "[[item]]\nname = \"s\"\nsubcmd = \"pcba\"\ntimeout = 1e10\n");
    const std::string d = dir_ + "/";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"run", "pcba", "type"}, "malformed parameter 'type': expected key=value"},
        {{"run", "pcba", "=acc"}, "malformed parameter '=acc'"},
        {{"run", "--bogus", "pcba"}, "--bogus"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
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
        EXPECT_EQ(o.out, "") << c.message;
    }
}

bool xml_well_formed(const std::string &path) {
    return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

// An XPath number of an XML file, through xmllint.
double xpath_number(const std::string &path, const std::string &expression) {
    std::string command = "xmllint --xpath '" + expression + "' '" + path + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[64] = "";
    size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
    buffer[n] = '\0';
    pclose(pipe);
    return n ? std::atof(buffer) : -1;
}

Outcome run_shell(const std::string &script, double limit = 60) {
    std::vector<std::string> args{"-c", script};
    int out_pipe[2];
    if (pipe(out_pipe) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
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
    const Case cases[] = {
        {{SIGINT}, 130, "answered"},
        {{SIGTERM}, 143, "answered"},
        {{SIGHUP}, 129, "answered"},
        {{SIGINT, SIGINT}, 130, ""},  // the second quits at once, during the stop or after it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exit_code);
        std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
        Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit, "--log-level", "3"}, 30,
                                [](const std::string &out) { return contains(out, "run kiv finished"); },
                                c.signals);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
        nlohmann::json j = read_json(report);
        EXPECT_FALSE(j["finished"].get<bool>());
        EXPECT_FALSE(j["passed"].get<bool>());
        ASSERT_EQ(j["items"].size(), 3u);
        EXPECT_EQ(j["items"][0]["verdict"], "PASS");
        EXPECT_EQ(j["items"][1]["verdict"], "PASS");
        if (!c.stream_state.empty()) {
            EXPECT_EQ(j["items"][2]["state"], c.stream_state);
        }
        EXPECT_NE(j["items"][2]["verdict"], "PASS");
        if (c.signals.size() == 1) {
            EXPECT_TRUE(j["items"][2]["interrupted"].get<bool>());
            EXPECT_TRUE(j["interrupted"].get<bool>());
            // The stream was stopped and the module deinitialised before the reports were final.
            EXPECT_TRUE(contains(j["items"][2]["log"].dump(), "module stop finished"));
            EXPECT_TRUE(contains(j["session_log"].dump(), "module deinit finished")) << j["session_log"];
        }
        ASSERT_TRUE(xml_well_formed(junit));
        EXPECT_EQ(xpath_number(junit, "count(//testcase)"), 3);
        EXPECT_EQ(xpath_number(junit, "count(//testcase[failure])"), 1);
        EXPECT_EQ(xpath_number(junit, "count(//property[@name=\"finished\"][@value=\"false\"])"), 1);
        EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
            << "a temporary file was left behind";
    }
}

TEST_F(KivhostSignals, ClosedStdoutStopsTheOutputNotThePlan) {
    std::string plan = write("plan.toml", std::string(kTwoBoardTestsAndAStream, sizeof kTwoBoardTestsAndAStream - 1)
                                              .replace(std::string(kTwoBoardTestsAndAStream).find("seconds = 60"), 12,
                                                       "seconds = 1"));
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    Outcome o = run_shell("'" + kKivhost + "' plan '" + plan + "' --report '" + report + "' --junit '" +
                          junit + "' | head -1; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    nlohmann::json j = read_json(report);
    EXPECT_TRUE(j["finished"].get<bool>());
    EXPECT_TRUE(j["passed"].get<bool>());
    EXPECT_GT(j["items"][2]["stream"]["readings"].get<int>(), 10);
    EXPECT_TRUE(xml_well_formed(junit));
}

// A reader that takes nothing for twice the stream's length: the stream still ends on time
// and every reading is counted, while the lines it could not take are dropped and said so.
TEST(KivhostStream, SlowStdoutNeitherStretchesNorLosesTheStream) {
    Outcome o = run_shell("'" + kKivhost + "' run kiv type=mag delay=0 --seconds 1.5 | (sleep 3; cat); "
                          "exit ${PIPESTATUS[0]}");
    EXPECT_EQ(o.exit_code, 0) << o.out.substr(o.out.size() > 2000 ? o.out.size() - 2000 : 0);
    EXPECT_LT(number_after(o.out, "readings in "), 1.6);
    EXPECT_GT(number_after(o.out, "stream of Mag: "), 1000);
    EXPECT_TRUE(contains(o.out, "readings not shown)"));
    EXPECT_TRUE(contains(o.out, "status: 0"));
}

// No "delay": the module reports readings before module_run returns; they count, and none is
// shown as a stray result line.
TEST(KivhostStream, ReadingsBeforeModuleRunReturnsBelongToTheStream) {
    for (int run = 0; run < 3; ++run) {
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "--seconds", "0.2", "-q"});
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        EXPECT_FALSE(contains(o.out, "result kiv:")) << o.out.substr(0, 400);
        EXPECT_GT(number_after(o.out, "stream of Acc: "), 100) << o.out;
    }
}

TEST_F(KivhostProfile, StreamWithoutAReadingFails) {
    std::string dead = write("dead.toml", "[[sensor]]\nname = \"Accel\"\nhandle = 1\ntype = 1\nsilent = true\n");
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q", "--device", dead});
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "warning: no reading arrived")) << o.out;
    EXPECT_TRUE(contains(o.out, "status: 0")) << o.out;
}

TEST_F(KivhostProfile, SensorStuckAtNaNIsWarnedAbout) {
    write("nan.csv", "x,y,z\nnan,nan,nan\n");
    std::string profile = write("nan.toml", one_accelerometer("{ kind = \"replay\", file = \"nan.csv\" }"));
    Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=10", "--seconds", "0.5", "-q", "--device", profile});
    EXPECT_TRUE(contains(o.out, "readings held a value that is not a finite number")) << o.out;
    EXPECT_TRUE(contains(o.out, "warning: Acc looks stuck: all ")) << o.out;
    EXPECT_TRUE(contains(o.out, "x: no finite value")) << o.out;
}

TEST_F(KivhostPlan, ReportThatCannotBeWrittenExits3) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n");
    for (const char *option : {"--report", "--junit"}) {
        Outcome o = run_kivhost({"plan", plan, option, "/dev/full", "-q"});
        EXPECT_EQ(o.exit_code, 3) << option << o.err;
        std::string what = std::string(option) == "--report" ? "report" : "JUnit report";
        EXPECT_EQ(o.err, "kivhost: cannot write " + what + " '/dev/full': No space left on device\n");
    }
}

// A fast stream keeps its figures over every reading but a bounded sample of them.
TEST_F(KivhostPlan, FastStreamReportIsBounded) {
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
    EXPECT_EQ(item["results_omitted"].get<uint64_t>(), readings - 1000);
    EXPECT_EQ(item["log"].size(), 1000u);
    EXPECT_GT(item["log_total"].get<uint64_t>(), readings);
}

TEST_F(KivhostPlan, NamesThatXmlCannotCarryStayWellFormed) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"odd \\uFFFE \\uFFFF \\u0007 \\u0000 <&>\"\n"
                                          "subcmd = \"pcbx\"\n");
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit, "-q"});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    ASSERT_TRUE(xml_well_formed(junit));
    EXPECT_EQ(xpath_number(junit, "count(//testcase[failure])"), 1);
    EXPECT_EQ(read_json(report)["items"][0]["name"], "odd \xEF\xBF\xBE \xEF\xBF\xBF \x07 " + std::string(1, '\0') + " <&>");
}

}  // namespace
