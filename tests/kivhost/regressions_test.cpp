// kivhost as a process, for faults once found: each test shows what a user saw go wrong.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "temp_files.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kKivhost = KIV_BIN_DIR "/kivhost";

struct Outcome {
    int exit_code = -1;  // -1: killed or did not exit
    std::string output;  // standard output and standard error as one stream, in their order
};

// Runs kivhost with standard output and error into one pipe, in a data folder of its own.
// `tick` is called every 20 ms while it runs; `cwd` is its folder when given. Killed, failing the test, after `limit` seconds.
Outcome run_kivhost(const std::vector<std::string> &args, const std::string &data_home,
                    const std::function<void()> &tick = {}, double limit = 30, const std::string &cwd = "") {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", data_home.c_str(), 1);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        std::vector<char *> argv{const_cast<char *>(kKivhost.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    Outcome o;
    auto start = Clock::now();
    for (;;) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > limit) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "kivhost " << args[0] << " did not finish within " << limit << " s";
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 20) > 0) {
            char buffer[4096];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            o.output.append(buffer, static_cast<size_t>(n));
        }
        if (tick) tick();
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
    return o;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class KivhostRegressions : public TempFiles {};

// A report that cannot be written after an item is told after that item's lines, as the run
// goes: the item, its record, then the report.
TEST_F(KivhostRegressions, AReportThatFailsAfterAnItemIsToldAfterItsLines) {
    std::string plan = write("p.toml",
                             "name = \"p\"\n[defaults]\nmodule = \"kivhost\"\ndelay = 20\n"
                             "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\nseconds = 1\nrecord = \"rec.csv\"\n"
                             "[item.params]\ntype = \"acc\"\n"
                             "[[item]]\nname = \"board\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"acc\"\n");
    std::string folder = dir_ + "/out", report = folder + "/r.json";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(dir_ + "/data");
    // The folder goes while the stream runs (once the report of the run's start is there):
    // the report of its end cannot be written.
    bool removed = false;
    auto tick = [&] {
        if (!removed && read_file(report).find("\"finished\": false") != std::string::npos) {
            std::filesystem::remove_all(folder);
            removed = true;
        }
    };
    Outcome o = run_kivhost({"plan", plan, "--report", report, "--no-db"}, dir_ + "/data", tick);
    ASSERT_TRUE(removed) << o.output;
    EXPECT_EQ(o.exit_code, 3) << o.output;
    size_t item = o.output.find("[1/2] stream: PASS");
    // 50 readings on an idle machine; a loaded one may close the second before the last is taken.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(o.output, line, std::regex("record: [0-9]+ readings in " + dir_ + "/rec\\.csv\n")))
        << o.output;
    size_t record = static_cast<size_t>(line.position(0));
    std::string error = "kivhost: cannot write report '" + report + "': No such file or directory\n";
    size_t told = o.output.find(error);
    ASSERT_NE(item, std::string::npos) << o.output;
    ASSERT_NE(told, std::string::npos) << o.output;
    EXPECT_LT(item, record) << o.output;
    EXPECT_LT(record, told) << o.output;
    EXPECT_LT(told, o.output.find("[2/2] board")) << o.output;
    EXPECT_EQ(o.output.find(error, told + 1), std::string::npos) << "told twice:\n" << o.output;
}

// A report never overwrites another file of the run: each is refused before anything runs,
// and the file is as it was.
TEST_F(KivhostRegressions, AReportOverwritesNoFileOfTheRun) {
    const std::string plan_text = "name = \"p\"\n[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n"
                                  "[item.params]\ntype = \"acc\"\n";
    const std::string profile_text = "base = \"default\"\n";
    std::filesystem::create_directory(dir_ + "/data");
    struct Case {
        std::vector<std::string> args;
        std::string kept, message;
    } cases[] = {
        {{"--report", "p.toml"}, "p.toml", "--report 'p.toml' and the plan 'p.toml' name the same file"},
        {{"--junit", "./p.toml"}, "p.toml", "--junit './p.toml' and the plan 'p.toml' name the same file"},
        {{"--device", "d.toml", "--report", "d.toml"}, "d.toml",
         "--report 'd.toml' and the device profile 'd.toml' name the same file"},
        {{"--log-file", "s.log", "--junit", "s.log"}, "s.log", "--log-file 's.log' and --junit 's.log' name the same file"},
        {{"--db", "r.sqlite", "--report", "r.sqlite"}, "r.sqlite", "--report 'r.sqlite' and --db 'r.sqlite' name the same file"},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> files = {{"p.toml", plan_text}, {"d.toml", profile_text},
                                                    {"s.log", "a log line\n"}, {"r.sqlite", "a database\n"}};
        for (const auto &[name, text] : files) write(name, text);
        std::vector<std::string> args = {"plan", "p.toml", "-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args[0] != "--db") args.push_back("--no-db");
        Outcome o = run_kivhost(args, dir_ + "/data", {}, 30, dir_);
        EXPECT_EQ(o.exit_code, 2) << c.message << "\n" << o.output;
        EXPECT_EQ(o.output, "kivhost: " + c.message + "\n");
        EXPECT_EQ(read_file(dir_ + "/" + c.kept), files[c.kept]) << c.message;
    }
}

}  // namespace
