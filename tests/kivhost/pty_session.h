// kivhost driven as a user drives it, on a pseudo-terminal or on pipes, step by step.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// What to do once standard output holds `after` (past the previous step's match): write to
// kivhost's standard input, send it a signal, or close its input.
struct Step {
    std::string after;
    std::string write;
    int signal = 0;
    bool close_input = false;
};

struct Session {
    int code = -1;  // -1: killed by a signal, or by the watchdog
    int signal = 0;
    std::string out, err;
};

// Runs kivhost with `args` in a data folder of `home`, on a pseudo-terminal (standard input and
// output both the terminal, standard error a pipe) or on pipes, doing `steps` in order; with
// `no_input`, standard input closed. Killed after `limit` seconds, naming the step it was waiting for.
inline Session drive(const std::vector<std::string> &args, const std::string &home, std::vector<Step> steps,
              bool terminal = false, double limit = 60, bool no_input = false) {
    const std::string kivhost = KIV_BIN_DIR "/kivhost";
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Every end close-on-exec: a station started meanwhile by another thread must not hold this one's
    // input open (its end of input would never come).
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    int master = -1;
    pid_t pid = terminal ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid == 0) {
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        unsetenv("NO_COLOR");
        if (!terminal) {
            dup2(in_pipe[0], STDIN_FILENO);
            dup2(out_pipe[1], STDOUT_FILENO);
        }
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
        if (no_input) close(STDIN_FILENO);
        std::vector<char *> argv{const_cast<char *>(kivhost.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int input = terminal ? master : in_pipe[1];
    int output = terminal ? master : out_pipe[0];
    if (terminal) {
        close(in_pipe[1]);
        close(out_pipe[0]);
    }
    Session s;
    std::string seen;  // standard output and error as they arrived, for the steps
    size_t step = 0, searched = 0;
    bool open_out = true, open_err = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (open_out || open_err) {
        while (step < steps.size()) {
            size_t at = seen.find(steps[step].after, searched);
            if (at == std::string::npos) break;
            searched = at + steps[step].after.size();
            const Step &now = steps[step++];
            if (!now.write.empty() && write(input, now.write.data(), now.write.size()) < 0) ADD_FAILURE() << "write";
            if (now.signal) kill(pid, now.signal);
            if (now.close_input && !terminal) close(in_pipe[1]);
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "kivhost station hung waiting for '"
                          << (step < steps.size() ? steps[step].after : std::string("its end")) << "'\n"
                          << s.out << s.err;
            break;
        }
        pollfd fds[2] = {{open_out ? output : -1, POLLIN, 0}, {open_err ? err_pipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, std::min(left, 200)) <= 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) (i == 0 ? open_out : open_err) = false;  // EIO once a terminal's last writer is gone
            else {
                (i == 0 ? s.out : s.err).append(buffer, static_cast<size_t>(n));
                seen.append(buffer, static_cast<size_t>(n));
            }
        }
    }
    close(output);
    if (!terminal && step < steps.size()) close(in_pipe[1]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

