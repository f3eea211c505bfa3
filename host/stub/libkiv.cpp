// Host stand-in libkiv.so: records every log line and result a module hands over, checks ranges,
// and ends killable worker threads with SIGUSR1 the way the factory host does.
//
// Kill safety. A worker may be ended by kill_thread at any instruction, also inside
// kiv_log_print or kiv_stub_print_callback, and glibc's pthread_exit then unwinds its stack: a
// frame with cleanups on the way (a destructor, noexcept, catch) would call std::terminate, and
// a lock taken there would stay held. So the two entry points are plain frames without cleanups
// that block SIGUSR1 first (block_kill), do all their work, allocation, locking, formatting,
// echo and listeners, in a separate noinline C++ frame, and restore the old mask last
// (restore_mask). A pending kill is therefore delivered only inside pthread_sigmask, where no
// lock is held and nothing on the stack needs cleaning up. (Where the kill does not unwind,
// see kill_handler.cpp, the blocking still keeps every lock free.)
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
#include "kiv_stub.h"
#include "libkiv.h"
#pragma GCC visibility pop

#include "kill_mask.h"
#include "thread_annotations.h"

namespace kiv_stub {
namespace {

using LogListener = std::function<void(const LogLine &)>;
using ResultListener = std::function<void(const Result &)>;

// Lines up to this length are formatted on the stack; longer ones are formatted a second time
// into a string of their exact length, so the recorded text is never cut.
constexpr size_t kLineBuffer = 1024;

struct State {
    Mutex mu;
    std::vector<LogLine> lines KIV_GUARDED_BY(mu);
    std::vector<Result> results KIV_GUARDED_BY(mu);
    std::vector<long> kill_ids KIV_GUARDED_BY(mu);
    uint64_t log_count KIV_GUARDED_BY(mu) = 0;
    uint64_t result_count KIV_GUARDED_BY(mu) = 0;
    bool recording KIV_GUARDED_BY(mu) = true;
    bool echo KIV_GUARDED_BY(mu) = false;
    int echo_min_level KIV_GUARDED_BY(mu) = 3;
    // Shared, so that a listener can be called after mu is released while another thread
    // replaces it; a listener may then call back into this library (counters(), say).
    std::shared_ptr<const LogListener> log_listener KIV_GUARDED_BY(mu);
    std::shared_ptr<const ResultListener> result_listener KIV_GUARDED_BY(mu);
};

// Never destroyed: a worker may still log while the process runs its exit handlers.
State &state() {
    static State *const instance = new State;
    return *instance;
}

// Lock-free so that they can be bumped on any path; clear() zeroes them.
std::atomic<uint64_t> inside_float_count{0};
std::atomic<uint64_t> kill_thread_count{0};
std::atomic<LogSink> log_sink{nullptr};

using kiv_kill::SavedMask;
using kiv_kill::block_kill;
using kiv_kill::restore_mask;

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// One stderr write per line, so that lines of two threads do not interleave.
void echo_log(int level, const char *step, const char *text, size_t length) {
    if (length > 0 && text[length - 1] == '\n') --length;
    std::string out = "[L" + std::to_string(level) + "] " + step + ": ";
    out.append(text, length);
    out += '\n';
    fwrite(out.data(), 1, out.size(), stderr);
}

void echo_result(const char *module, const char *subcmd, const char *text, size_t length,
                 int type) {
    std::string out = std::string("[R] ") + module + " " + subcmd + " (type " +
                      std::to_string(type) + ", " + std::to_string(length) + " bytes): ";
    size_t shown = length;
    if (shown > 0 && text[shown - 1] == '\n') --shown;
    for (size_t i = 0; i < shown; ++i) {
        if (text[i] == '\n') {
            out += " | ";
        } else if (text[i] == '\0') {
            out += "\\0";
        } else {
            out += text[i];
        }
    }
    out += '\n';
    fwrite(out.data(), 1, out.size(), stderr);
}

// Runs with SIGUSR1 blocked: may allocate, lock and call out.
__attribute__((noinline)) void log_blocked(int level, unsigned long line, const char *file,
                                           const char *step, const char *format, va_list args) {
    try {
        char buffer[kLineBuffer];
        std::string long_text;
        const char *text = "";
        size_t length = 0;
        if (format != nullptr) {
            va_list again;
            va_copy(again, args);
            int n = vsnprintf(buffer, sizeof buffer, format, args);
            if (n > 0 && static_cast<size_t>(n) < sizeof buffer) {
                text = buffer;
                length = static_cast<size_t>(n);
            } else if (n > 0) {
                long_text.resize(static_cast<size_t>(n));
                vsnprintf(&long_text[0], long_text.size() + 1, format, again);
                text = long_text.c_str();
                length = long_text.size();
            }
            va_end(again);
        }
        file = or_empty(file);
        step = or_empty(step);

        State &s = state();
        std::shared_ptr<const LogListener> listener;
        std::unique_ptr<LogLine> for_listener;
        {
            MutexLock lock(s.mu);
            ++s.log_count;
            listener = s.log_listener;
            if (s.recording) {
                s.lines.push_back(LogLine{level, line, file, step, std::string(text, length)});
                if (listener) for_listener.reset(new LogLine(s.lines.back()));
            } else if (listener) {
                for_listener.reset(new LogLine{level, line, file, step, std::string(text, length)});
            }
            if (s.echo && level >= s.echo_min_level) echo_log(level, step, text, length);
        }
        if (listener) (*listener)(*for_listener);
        if (LogSink sink = log_sink.load(std::memory_order_acquire))
            sink(LogView{level, line, file, step, text, length});
    } catch (...) {
        // Out of memory or a throwing listener: the line is lost, the caller goes on.
    }
}

__attribute__((noinline)) void result_blocked(const char *module, const char *subcmd,
                                              const char *result, int length, int type) {
    try {
        module = or_empty(module);
        subcmd = or_empty(subcmd);
        size_t size = (result != nullptr && length > 0) ? static_cast<size_t>(length) : 0;
        if (result == nullptr) result = "";

        State &s = state();
        std::shared_ptr<const ResultListener> listener;
        std::unique_ptr<Result> for_listener;
        {
            MutexLock lock(s.mu);
            ++s.result_count;
            listener = s.result_listener;
            if (s.recording) {
                s.results.push_back(
                    Result{module, subcmd, std::string(result, size), length, type});
                if (listener) for_listener.reset(new Result(s.results.back()));
            } else if (listener) {
                for_listener.reset(
                    new Result{module, subcmd, std::string(result, size), length, type});
            }
            if (s.echo) echo_result(module, subcmd, result, size, type);
        }
        if (listener) (*listener)(*for_listener);
    } catch (...) {
        // As in log_blocked: the result is lost, the caller goes on.
    }
}

__attribute__((noinline)) void note_kill_blocked(long thread_id) {
    kill_thread_count.fetch_add(1, std::memory_order_relaxed);
    try {
        State &s = state();
        MutexLock lock(s.mu);
        s.kill_ids.push_back(thread_id);
    } catch (...) {
        // Out of memory: the id goes unrecorded, the kill still happens.
    }
}

// glibc's pthread_exit loads libgcc_s for its unwinder the first time it runs, under the
// loader's lock. A thread killed while another one holds that lock (dlclose running a module's
// destructor that waits for the worker) would deadlock, so both loads happen here, at load
// time: our own dlopen keeps libgcc_s resident, and backtrace() fills glibc's private cache of
// the unwinder, which is what pthread_exit consults. Loading early also keeps ThreadSanitizer
// from seeing the loader's malloc inside the signal handler.
__attribute__((constructor)) void preload_unwinder() {
    dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE);
    void *frame[1];
    backtrace(frame, 1);
}

}  // namespace

std::vector<LogLine> log_lines() {
    State &s = state();
    MutexLock lock(s.mu);
    return s.lines;
}

std::vector<Result> results() {
    State &s = state();
    MutexLock lock(s.mu);
    return s.results;
}

std::vector<long> kill_thread_ids() {
    State &s = state();
    MutexLock lock(s.mu);
    return s.kill_ids;
}

Counters counters() {
    State &s = state();
    MutexLock lock(s.mu);
    return Counters{s.log_count, inside_float_count.load(), kill_thread_count.load(),
                    s.result_count};
}

void clear() {
    State &s = state();
    MutexLock lock(s.mu);
    s.lines.clear();
    s.results.clear();
    s.kill_ids.clear();
    s.log_count = 0;
    s.result_count = 0;
    inside_float_count.store(0);
    kill_thread_count.store(0);
}

void set_recording(bool on) {
    State &s = state();
    MutexLock lock(s.mu);
    s.recording = on;
}

void set_echo(bool on, int min_level) {
    State &s = state();
    MutexLock lock(s.mu);
    s.echo = on;
    s.echo_min_level = min_level;
}

void set_log_listener(std::function<void(const LogLine &)> listener) {
    std::shared_ptr<const LogListener> next;
    if (listener) next = std::make_shared<const LogListener>(std::move(listener));
    State &s = state();
    MutexLock lock(s.mu);
    s.log_listener = std::move(next);
}

void set_result_listener(std::function<void(const Result &)> listener) {
    std::shared_ptr<const ResultListener> next;
    if (listener) next = std::make_shared<const ResultListener>(std::move(listener));
    State &s = state();
    MutexLock lock(s.mu);
    s.result_listener = std::move(next);
}

void set_log_sink(LogSink sink) { log_sink.store(sink, std::memory_order_release); }

}  // namespace kiv_stub

// The entry points below are the plain frames of the kill-safety note at the top: no locals
// with destructors, only the saved mask and calls.

extern "C" void kiv_log_print(int level, unsigned long line, const char *file, const char *step,
                              const char *format, ...) {
    kiv_stub::SavedMask saved;
    kiv_stub::block_kill(&saved);
    va_list args;
    va_start(args, format);
    kiv_stub::log_blocked(level, line, file, step, format, args);
    va_end(args);
    kiv_stub::restore_mask(&saved);
}

extern "C" int kiv_stub_print_callback(const char *module, const char *subcmd, const char *result,
                                       int length, int type) {
    kiv_stub::SavedMask saved;
    kiv_stub::block_kill(&saved);
    kiv_stub::result_blocked(module, subcmd, result, length, type);
    kiv_stub::restore_mask(&saved);
    return 0;
}

extern "C" bool inside_float(float value, float min, float max) {
    kiv_stub::inside_float_count.fetch_add(1, std::memory_order_relaxed);
    return min <= value && value <= max;
}

extern "C" int kill_thread(long thread_id) {
    kiv_stub::SavedMask saved;
    kiv_stub::block_kill(&saved);
    kiv_stub::note_kill_blocked(thread_id);
    kiv_stub::restore_mask(&saved);
    if (thread_id == -1) return -1;
    pthread_t thread = static_cast<pthread_t>(thread_id);
    if (pthread_kill(thread, SIGUSR1) != 0) return -1;
    if (pthread_join(thread, nullptr) != 0) return -1;
    return 0;
}

// signal_handler is in kill_handler.cpp: its unwind information is a build choice.
