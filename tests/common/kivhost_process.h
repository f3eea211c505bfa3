// kivhost run as a process by the tests, its output in files, with a watchdog: a run that
// does not end in time is killed and fails the test, saying so.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const std::string kKivhost = KIV_BIN_DIR "/kivhost";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct Outcome {
    int exit_code = -1;
    std::string out, err;
};

// kivhost started with its output in files; finished by wait().
class Process {
  public:
    // Standard input from `in` (nothing by default).
    Process(const std::vector<std::string> &args, const std::string &out, const std::string &err,
            const std::string &in = "/dev/null")
        : out_(out), err_(err) {
        std::vector<std::string> all{kKivhost};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, kKivhost.c_str(), &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }

    // Waits at most `limit` seconds, then kills it (and fails the test).
    Outcome wait(double limit = 60) {
        Outcome o;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        int status = 0;
        while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                ADD_FAILURE() << "kivhost did not finish within " << limit << " s";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (pid_ > 0 && WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
        pid_ = -1;
        o.out = slurp(out_);
        o.err = slurp(err_);
        return o;
    }

    // Sends `signo` once standard output holds `text`; false when it never did.
    bool signal_when(const std::string &text, int signo, double limit = 30) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
        while (std::chrono::steady_clock::now() < give_up) {
            if (contains(slurp(out_), text)) return kill(pid_, signo) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

}  // namespace
