/*
 * Starts programs as child processes and gathers what they print, how they exit and how long they
 * take, for tests to judge. Children get a data folder named after the running test, made in the
 * parent before the fork. The main runner reads stdout and stderr together under a time limit and
 * can send signals once the output meets a condition; kivhost runs, checksums and the JUnit reader
 * go through it. Terminal and shell runs fork for themselves and read to the end without that
 * limit. The rest are small readers of text, JSON and XML, and shared profiles and plans.
 */
#include "kivhost_process.h"

#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

const std::string kKivhost = KIV_BIN_DIR "/kivhost";
const std::string kSource = KIV_SOURCE_DIR;

// The folder that holds every test's data folder.
static const std::string &test_data_root() {
    static const std::string root = [] {
        // mkdtemp writes the unique name into this array, so it has to be a writable copy and not
        // a string literal.
        char pattern[] = "/tmp/kiv-test-data-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        return std::string(pattern);
    }();
    // Registered once, and after root has been built, so at exit the handler runs before root is
    // destroyed and can still read it.
    static const int removed = std::atexit([] { std::system(("rm -rf '" + test_data_root() + "'").c_str()); });
    (void)removed;
    return root;
}

const std::string &test_data_home() {
    static std::map<std::string, std::string> homes;
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-tests";
    // emplace leaves an existing entry alone, so later runs in the same test find the same folder
    // and what earlier runs stored there. mkdir follows only a new entry, as it would fail on an
    // existing folder.
    auto [at, added] = homes.emplace(name, test_data_root() + "/" + name);
    if (added && mkdir(at->second.c_str(), 0700) != 0) std::abort();
    return at->second;
}

Outcome run_command(const std::vector<std::string> &command, double limit,
                    const std::function<bool(const std::string &)> &watch, const std::vector<int> &signals,
                    double spacing) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) std::abort();
    auto start = Clock::now();
    // Fetched before the fork on purpose: made in the child, the folder would be absent from the
    // parent's map, and the next call would fail in mkdir and abort.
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
        // Reached only if execv failed. _exit skips the handlers registered with atexit; exit
        // would run them in the child and delete the data folders under the parent.
        _exit(127);
    }
    // The parent has to drop its write ends, or read would not report the end of the output after
    // the child has gone.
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
        // poll ignores an entry whose descriptor is -1, so a stream that has ended no longer wakes
        // the loop.
        pollfd fds[2] = {{open_out ? out_pipe[0] : -1, POLLIN, 0}, {open_err ? err_pipe[0] : -1, POLLIN, 0}};
        // The cast cuts off fractions of a millisecond; the added 1 stops the loop from spinning
        // with a timeout of 0 just before the limit.
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer has closed may report POLLHUP alone. Without it the end would go
            // unread and the loop would wake continually.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? open_out : open_err) = false;
                continue;
            }
            (i == 0 ? o.out : o.err).append(buffer, static_cast<size_t>(n));
        }
        // watch gets the whole stdout so far, so a phrase split over two reads is still found.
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
    waitpid(pid, &status, 0);
    // After signals were sent, this is the time from the last of them to the exit, otherwise the
    // time from before the fork.
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    return o;
}

static const std::string kDbOptions[] = {"--db", "--no-db"};

Outcome run_kivhost(const std::vector<std::string> &args, double limit,
                    const std::function<bool(const std::string &)> &watch, const std::vector<int> &signals,
                    double spacing) {
    std::vector<std::string> command{kKivhost};
    command.insert(command.end(), args.begin(), args.end());
    // These plans are no line's history: they go to no results database unless a test names one.
    bool chooses_db = std::find_first_of(args.begin(), args.end(), std::begin(kDbOptions), std::end(kDbOptions)) != args.end();
    if (!args.empty() && args[0] == "plan" && !chooses_db) command.push_back("--no-db");
    return run_command(command, limit, watch, signals, spacing);
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string one_accelerometer(const std::string &signal) {
    return "[[sensor]]\nname = \"Accel\"\nhandle = 1\ntype = \"accelerometer\"\nsignal = " +
           signal + "\n";
}

double number_after(const std::string &text, const std::string &label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    // atof skips blanks and stops at the first character that is no part of a number; with no
    // number after the label it gives 0, not -1.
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

TerminalRun run_on_terminal(const std::vector<std::string> &args, bool no_color) {
    TerminalRun run;
    int master = -1;
    const std::string &data_home = test_data_home();
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return run;
    }
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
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
    // On Linux reading the master fails with EIO once the child's side has closed, so the loop
    // takes an error as the end of the output, like 0.
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    close(master);
    waitpid(pid, &run.status, 0);
    return run;
}


nlohmann::json read_json(const std::string &path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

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
    return o.out.substr(0, 64);
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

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

// On the profile above: z = 11.78 is over 10.3, FAIL; the hall test fails as expected, PASS; the
// constant stream, FAIL; the silent gyroscope gives no answer within 0.5 s, ERROR; the item after
// it is not run.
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

bool xml_well_formed(const std::string &path) {
    return std::system(("xmllint --noout '" + path + "' 2>/dev/null").c_str()) == 0;
}

// The expression is placed between single quotes for the shell, so it may hold double quotes but
// no single ones.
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

Outcome run_shell(const std::string &script, double limit) {
    int out_pipe[2];
    if (pipe(out_pipe) != 0) std::abort();
    const std::string &data_home = test_data_home();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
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
    // The limit is compared after the script has ended; it does not stop a script that hangs.
    EXPECT_LT(o.seconds, limit);
    return o;
}

