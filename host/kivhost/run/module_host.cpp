// Loading the module and calling its entry points off the main thread.
#include "run/module_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <kill_mask.h>
#include <libkiv.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/errors.h"
#include "run/station_log.h"
#include "common/atomic_file.h"
#include "run/stream_collector.h"

namespace kivhost {

namespace {

// Pipes the main thread's poll() waits on. They live for the whole process: a stuck call can
// wake up during exit.
struct Pipes {
    int done[2] = {-1, -1};       // one byte when a call returns
    int interrupt[2] = {-1, -1};  // one byte per stop signal
};

Pipes &pipes() {
    static Pipes *p = new Pipes;
    return *p;
}

void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kivhost: pipe");
        std::exit(kExitBadInput);
    }
}

void drain(int fd) {
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

volatile sig_atomic_t first_signal = 0;
volatile sig_atomic_t signal_count = 0;
volatile sig_atomic_t defer_first = 0;
volatile sig_atomic_t deferred_signal = 0;
volatile sig_atomic_t unit_under_test = 0;

void on_stop_signal(int signo) {
    int saved = errno;
    signal_count = signal_count + 1;
    if (signal_count >= 2) {
        // The reports on disk already hold every finished item; only a half-written
        // temporary file would be left behind.
        remove_pending_temp_files();
        static const char message[] = "\nkivhost: interrupted\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        _exit(128 + signo);
    }
    if (defer_first) {
        deferred_signal = signo;
        // At the prompt there is nothing to wait for: the station ends as the scan reader sees it.
        if (!unit_under_test) {
            errno = saved;
            return;
        }
        static const char message[] =
            "\nkivhost: stopping once the unit under test is done (a second signal quits at once)\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        errno = saved;
        return;
    }
    first_signal = signo;
    ssize_t ignored = write(pipes().interrupt[1], "i", 1);
    (void)ignored;
    errno = saved;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

using kiv_kill::SavedMask;
using kiv_kill::block_kill;
using kiv_kill::restore_mask;

__attribute__((noinline)) void result_blocked(const char *module, const char *subcmd,
                                              const char *text, int length, int type,
                                              int64_t at_ns) {
    try {
        EventStore::get().add_result(module, subcmd, text, length, type, at_ns);
    } catch (...) {
        // Out of memory: the result is lost, the module goes on.
    }
}

// The host's print callback. A stream's readings take the collector's path, which neither
// allocates nor locks and so needs no mask: the worker may be ended anywhere on it. Every
// other result (a board test's, on the helper thread) is copied into the store.
int print_callback(const char *module, const char *subcmd, const char *result, int length,
                   int type) {
    int64_t at = now_ns();
    StreamCollector &collector = StreamCollector::get();
    if (collector.active() && subcmd && subcmd[0] == 'k' && subcmd[1] == 'i' && subcmd[2] == 'v' &&
        subcmd[3] == '\0') {
        collector.add(module, result, length, type, at);
        return 0;
    }
    SavedMask saved;
    block_kill(&saved);
    result_blocked(module, subcmd, result, length, type, at);
    restore_mask(&saved);
    return 0;
}

// libkiv calls this with the kill signal blocked.
void log_sink(const kiv_stub::LogView &line) {
    try {
        EventStore::get().add_log(line);
    } catch (...) {
        // As above: the line is lost.
    }
}

// A stream's line for each reading, which repeats the reading.
bool is_reading_line(const kiv_stub::LogView &view) {
    return view.level < 5 && view.step && std::strcmp(view.step, "print_event") == 0;
}

struct CallState {
    kiv_params_t params;
    int status = 0;
};

}  // namespace

EventStore &EventStore::get() {
    static EventStore *const instance = new EventStore;
    return *instance;
}

void EventStore::set_filter(const DisplayFilter &filter) {
    std::lock_guard<std::mutex> hold(lock_);
    filter_ = filter;
    set_counting();
}

void EventStore::set_counting() {
    const DisplayFilter &f = filter_;
    bool counting = in_item_ && !f.keep_item_log;
    count_below_.store(!counting ? INT_MIN : f.quiet ? INT_MAX : f.log_level, std::memory_order_relaxed);
    count_readings_.store(counting && f.hide_reading_lines, std::memory_order_relaxed);
}

void EventStore::begin_item() {
    std::lock_guard<std::mutex> hold(lock_);
    item_ = Record{};
    in_item_ = true;
    counted_.store(0, std::memory_order_relaxed);
    set_counting();
}

Taken EventStore::take(Record &record) {
    Taken t;
    t.log = record.log.in_order();
    t.log_total = record.log.total();
    t.results = record.results.in_order();
    t.results_total = record.results.total();
    t.last_result = record.last_result;
    t.last_result_ns = record.last_result_ns;
    record = Record{};
    return t;
}

Taken EventStore::end_item() {
    std::lock_guard<std::mutex> hold(lock_);
    in_item_ = false;
    set_counting();
    Taken taken = take(item_);
    taken.log_total += counted_.exchange(0, std::memory_order_relaxed);
    return taken;
}

Taken EventStore::session_log() {
    std::lock_guard<std::mutex> hold(lock_);
    return take(outside_);
}

void EventStore::take_display(std::vector<DisplayEvent> &out, uint64_t &dropped) {
    std::lock_guard<std::mutex> hold(lock_);
    if (out.empty())
        out.swap(display_);
    else
        out.insert(out.end(), display_.begin(), display_.end());
    display_.clear();
    dropped = display_dropped_;
    display_dropped_ = 0;
}

void EventStore::add_log(const kiv_stub::LogView &view) {
    std::string_view text(view.text ? view.text : "", view.text ? view.length : 0);
    if (log_file_) log_file_->add(view.level, view.step ? view.step : "", text);
    if (view.level < count_below_.load(std::memory_order_relaxed) ||
        (count_readings_.load(std::memory_order_relaxed) && is_reading_line(view))) {
        counted_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::string_view step(view.step ? view.step : "");
    int64_t at_ns = now_ns();
    std::lock_guard<std::mutex> hold(lock_);
    Record &record = in_item_ ? item_ : outside_;
    const DisplayFilter &f = filter_;
    bool shown = !f.quiet && view.level >= f.log_level && !(f.hide_reading_lines && is_reading_line(view));
    if (shown && display_.size() >= kDisplayEvents) {
        ++display_dropped_;
        shown = false;
    }
    auto fill = [&](kiv_stub::LogLine &line) {
        line.level = view.level;
        line.line = view.line;
        line.file.assign(view.file ? view.file : "");
        line.step.assign(step);
        line.text.assign(text);
    };
    if (in_item_ && !f.keep_item_log) {
        record.log.count();
        if (!shown) return;
        DisplayEvent &event = display_.emplace_back();
        event.kind = DisplayEvent::Kind::Log;
        event.at_ns = at_ns;
        fill(event.log);
        return;
    }
    LoggedLine &slot = record.log.next();
    slot.at_ns = at_ns;
    fill(slot.line);
    if (shown) display_.push_back(DisplayEvent{DisplayEvent::Kind::Log, at_ns, slot.line, {}});
}

void EventStore::add_result(const char *module, const char *subcmd, const char *text, int length,
                            int type, int64_t at_ns) {
    std::lock_guard<std::mutex> hold(lock_);
    Record &record = in_item_ ? item_ : outside_;
    ResultText &slot = record.results.next();
    size_t n = text && length > 0 ? static_cast<size_t>(length) : 0;
    slot.at_ns = at_ns;
    slot.result.module.assign(module ? module : "");
    slot.result.subcmd.assign(subcmd ? subcmd : "");
    slot.result.text.assign(text ? text : "", n);
    slot.result.length = length;
    slot.result.type = type;
    record.last_result = slot.result.text;
    record.last_result_ns = at_ns;
    if (!filter_.show_results) return;
    if (display_.size() >= kDisplayEvents) {
        ++display_dropped_;
        return;
    }
    display_.push_back(DisplayEvent{DisplayEvent::Kind::Result, at_ns, {}, slot.result});
}

void prepare_process() {
    // A file-size limit (ulimit -f) makes the write that passes it fail with EFBIG, told as
    // any failed write is, instead of ending the process without a word.
    signal(SIGXFSZ, SIG_IGN);
    // The first pthread_exit loads libgcc_s; doing it now keeps it from racing the loader lock
    // later, when a worker is ended.
    dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE);
    signal(SIGUSR1, signal_handler);
    // A reader that went away shows up as EPIPE on the write; it stops the live output only.
    signal(SIGPIPE, SIG_IGN);
    Pipes &p = pipes();
    make_pipe(p.done);
    make_pipe(p.interrupt);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() in the wait loop returns at once
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);

    kiv_stub::set_echo(false);
    kiv_stub::set_recording(false);  // kivhost keeps what it needs itself, bounded
    kiv_stub::set_log_sink(log_sink);
}

int stop_signal() { return first_signal; }

int stop_signal_count() { return signal_count; }

void defer_stop_signals(bool on) { defer_first = on; }

void set_unit_under_test(bool on) { unit_under_test = on; }

int deferred_stop_signal() { return deferred_signal; }

kiv_module_t *load_module(const std::string &path) {
    // A bare name would send dlopen searching the library path; the user meant this file.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        throw InputError("cannot load module '" + path + "': " + (error ? error : "unknown error"));
    }
    dlerror();
    void *symbol = dlsym(handle, "KIV");
    if (!symbol) {
        const char *error = dlerror();
        throw InputError("module '" + path + "' has no symbol KIV: " +
                         (error ? error : "it is null"));
    }
    auto *module = static_cast<kiv_module_t *>(symbol);
    if (module->version != KIV_MODULE_VERSION)
        throw InputError("module '" + path + "': symbol KIV has descriptor version " +
                         std::to_string(module->version) + ", this host understands " +
                         std::to_string(KIV_MODULE_VERSION));
    const kiv_module_methods_t *m = module->methods;
    if (!m || !m->module_init || !m->module_deinit || !m->module_run || !m->module_stop)
        throw InputError("module '" + path + "': symbol KIV lacks entry points");
    return module;
}

Host::Host(kiv_module_t *module) : module_(module) { module_->print_callback = print_callback; }

Host::Answer Host::init(double timeout_s) {
    return call([](kiv_module_t *m, kiv_params_t &p) { return m->methods->module_init(m, p); },
                {}, timeout_s);
}

Host::Answer Host::run(const std::string &subcmd, const kiv_params_t &params, double timeout_s) {
    return call([subcmd](kiv_module_t *m, kiv_params_t &p) {
                    return m->methods->module_run(m, subcmd.c_str(), p);
                },
                params, timeout_s);
}

Host::Answer Host::stop(double timeout_s) {
    Answer answer = call([](kiv_module_t *m, kiv_params_t &) { return m->methods->module_stop(m); },
                         {}, timeout_s);
    // kill_thread has joined that worker; handing its id over again would signal a thread that
    // no longer exists.
    if (answer.returned) module_->worker_thread = static_cast<pthread_t>(-1);
    return answer;
}

Host::Answer Host::deinit(double timeout_s) {
    return call([](kiv_module_t *m, kiv_params_t &) { return m->methods->module_deinit(m); }, {},
                timeout_s);
}

Host::Answer Host::call(std::function<int(kiv_module_t *, kiv_params_t &)> entry,
                        kiv_params_t params, double timeout_s) {
    if (stuck_) return {false, 0};
    // Shared with the helper thread, which may outlive this call if the module never answers.
    auto state = std::make_shared<CallState>();
    state->params = std::move(params);
    kiv_module_t *module = module_;
    int done = pipes().done[1];

    // Stop signals belong to the main thread's wait loop; the helper, and the worker the
    // module starts from it, inherit this mask.
    sigset_t block, old;
    sigemptyset(&block);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, signo);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread helper([state, entry, module, done] {
        state->status = entry(module, state->params);
        ssize_t ignored = write(done, "d", 1);
        (void)ignored;
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(timeout_s));
    if (wait(deadline, true) != Wake::Done) {
        helper.detach();
        stuck_ = true;
        return {false, 0};
    }
    helper.join();  // the status write happened before the byte that woke us
    return {true, state->status};
}

bool Host::wait_until(Clock::time_point deadline) {
    if (interrupted()) {
        if (tick_) tick_();
        return false;
    }
    return wait(deadline, false) != Wake::Interrupt;
}

Host::Wake Host::wait(Clock::time_point deadline, bool for_call) {
    Pipes &p = pipes();
    constexpr auto kTick = std::chrono::milliseconds(50);
    for (;;) {
        if (tick_) tick_();
        auto now = Clock::now();
        if (deadline <= now) return Wake::Deadline;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        int timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), kTick.count()));
        pollfd fds[2] = {{p.interrupt[0], POLLIN, 0}, {p.done[0], POLLIN, 0}};
        int ready = poll(fds, for_call ? 2 : 1, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            std::perror("kivhost: poll");
            return Wake::Deadline;
        }
        if (fds[0].revents & POLLIN) {
            drain(p.interrupt[0]);
            if (!told_ && for_call) {
                told_ = true;
                std::fprintf(stderr, "\nkivhost: interrupted; stopping once the module answers "
                                     "(a second signal quits at once)\n");
            }
            if (!for_call) {
                if (tick_) tick_();
                return Wake::Interrupt;
            }
        }
        if (for_call && (fds[1].revents & POLLIN)) {
            drain(p.done[0]);
            if (tick_) tick_();
            return Wake::Done;
        }
    }
}

std::vector<std::string> extra_commands(const kiv_module_t *m) {
    std::vector<std::string> extra;
    for (int i = 0; i < m->extra_command_count && m->extra_commands; ++i)
        extra.push_back(m->extra_commands[i] ? m->extra_commands[i] : "(null)");
    return extra;
}

StationLog::StationLog(const std::string &path, EventStore &events) : events_(events) {
    if (path.empty()) return;
    file_.emplace(path);
    events_.set_log_file(&*file_);
}

bool StationLog::close(Console &console) {
    if (!file_) return true;
    events_.set_log_file(nullptr);
    std::string error = file_->close();
    if (error.empty()) return true;
    tell_error(console, error);
    return false;
}

[[noreturn]] void give_up_on_stuck_module(Console &console, const std::string &why) {
    tell_error(console, why + "; the module is stuck, giving up");
    _exit(1);
}

}  // namespace kivhost
