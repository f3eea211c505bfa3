// Control side of the host stand-in libkiv.so: what tests and the host program read back.
// Every log line and result the module hands over is recorded in order, thread-safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kiv_stub {

struct LogLine {
    int level;
    unsigned long line;
    std::string file;
    std::string step;
    std::string text;  // the formatted text
};

struct Result {
    std::string module;
    std::string subcmd;
    std::string text;  // exactly `length` bytes as received
    int length;
    int type;
};

struct Counters {
    uint64_t log_lines;
    uint64_t inside_float_calls;
    uint64_t kill_thread_calls;
    uint64_t results;
};

// Recorded so far, in order of arrival.
std::vector<LogLine> log_lines();
std::vector<Result> results();
// Every id handed to kill_thread, -1 included, in order.
std::vector<long> kill_thread_ids();
Counters counters();

// Forget everything recorded and zero the counters.
void clear();

// Stop storing log lines and results (the counters still count); for long streams.
void set_recording(bool on);

// Echo log lines at or above min_level, and every result, readably to stderr.
void set_echo(bool on, int min_level = 3);

// Called on the reporting thread for each log line or result, after it was recorded.
// The listener runs with the kill signal blocked; keep it short.
void set_log_listener(std::function<void(const LogLine &)> listener);
void set_result_listener(std::function<void(const Result &)> listener);

// A log line as views into the library's own buffers, valid during the call only.
struct LogView {
    int level;
    unsigned long line;
    const char *file;
    const char *step;
    const char *text;
    size_t length;
};
using LogSink = void (*)(const LogView &);

// Called like the log listener, but nothing is copied or allocated for it: for a host that
// takes every line of a fast stream. Null removes it.
void set_log_sink(LogSink sink);

}  // namespace kiv_stub

// The stand-in's print callback: a host stores it in the descriptor's print_callback.
extern "C" int kiv_stub_print_callback(const char *module, const char *subcmd, const char *result,
                                       int length, int type);
