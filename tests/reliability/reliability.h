// Helpers shared by the reliability tests: calls with a hang bound, and the figures that
// docs/reliability.md quotes, printed as "FIGURE name=value" lines.
#pragma once

#include <proc_count.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <unistd.h>

namespace reltest {

// Runs fn on a helper thread and waits at most `seconds` for it. A call that overruns is a hang:
// nothing could end it cleanly, so the process ends here with the call named.
template <typename Fn>
auto within(double seconds, const std::string &what, Fn fn) -> decltype(fn()) {
    auto future = std::async(std::launch::async, fn);
    if (future.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) {
        fprintf(stderr, "HANG: %s did not return within %.1f s\n", what.c_str(), seconds);
        fflush(stderr);
        _exit(70);
    }
    return future.get();
}

// Printed to stdout, and appended to $KIV_FIGURES when set, so that a script can compare them
// with what the documentation claims.
inline void figure(const std::string &name, const std::string &value) {
    printf("FIGURE %s=%s\n", name.c_str(), value.c_str());
    fflush(stdout);
    if (const char *path = getenv("KIV_FIGURES")) {
        if (FILE *out = fopen(path, "a")) {
            fprintf(out, "%s=%s\n", name.c_str(), value.c_str());
            fclose(out);
        }
    }
}
inline void figure(const std::string &name, long long value) { figure(name, std::to_string(value)); }

// Open descriptors of this process, not counting the one used to list them.
inline int fd_count() { return proc_count::descriptors(); }

}  // namespace reltest
