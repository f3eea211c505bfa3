// Loading the module and calling its entry points off the main thread.
#include "module_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libkiv.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "toml_input.h"

namespace kivhost {

namespace {

// Everything that a module's threads may still touch after kivhost gave up on them lives for
// the whole process and is never destroyed: a stuck call can wake up during exit.
struct Channel {
    std::mutex lock;
    std::vector<Event> events;  // guarded by lock
    int wake[2] = {-1, -1};     // one byte per event, so poll() wakes the main thread
    int done[2] = {-1, -1};     // one byte when a call returns
    int interrupt[2] = {-1, -1};
};

Channel &channel() {
    static Channel *c = new Channel;
    return *c;
}

void make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kivhost: pipe");
        std::exit(2);
    }
}

void drain(int fd) {
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

volatile sig_atomic_t interrupts = 0;

void on_interrupt(int) {
    int saved = errno;
    interrupts = interrupts + 1;
    if (interrupts >= 2) {
        static const char message[] = "\nkivhost: interrupted\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
        _exit(130);
    }
    ssize_t ignored = write(channel().interrupt[1], "i", 1);
    (void)ignored;
    errno = saved;
}

// Runs on the module's threads with the kill signal blocked: copy, queue, wake, nothing more.
void post(Event &&event) {
    Channel &c = channel();
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.events.push_back(std::move(event));
    }
    ssize_t ignored = write(c.wake[1], "e", 1);  // a full pipe already wakes the reader
    (void)ignored;
}

struct CallState {
    kiv_params_t params;
    int status = 0;
};

}  // namespace

void prepare_process() {
    // The first pthread_exit loads libgcc_s; doing it now keeps it from racing the loader lock
    // later, when a worker is ended.
    dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE);
    signal(SIGUSR1, signal_handler);
    Channel &c = channel();
    make_pipe(c.wake);
    make_pipe(c.done);
    make_pipe(c.interrupt);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll() in the wait loop returns at once
    sigaction(SIGINT, &action, nullptr);

    kiv_stub::set_echo(false);
    kiv_stub::set_recording(false);  // kivhost keeps what it needs itself
    kiv_stub::set_log_listener([](const kiv_stub::LogLine &line) {
        post(Event{Event::Kind::Log, Clock::now(), line, {}});
    });
    kiv_stub::set_result_listener([](const kiv_stub::Result &result) {
        post(Event{Event::Kind::Result, Clock::now(), {}, result});
    });
}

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

Host::Host(kiv_module_t *module) : module_(module) {
    module_->print_callback = kiv_stub_print_callback;
}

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
    int done = channel().done[1];

    // Ctrl-C belongs to the main thread's wait loop; the helper, and the worker the module
    // starts from it, inherit this mask.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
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
    if (interrupted_) {
        deliver();
        return false;
    }
    return wait(deadline, false) != Wake::Interrupt;
}

Host::Wake Host::wait(Clock::time_point deadline, bool for_call) {
    Channel &c = channel();
    for (;;) {
        deliver();
        int timeout_ms = -1;
        if (deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Wake::Deadline;
            timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
        }
        pollfd fds[3] = {{c.interrupt[0], POLLIN, 0}, {c.wake[0], POLLIN, 0}, {c.done[0], POLLIN, 0}};
        int ready = poll(fds, for_call ? 3 : 2, timeout_ms);
        if (ready < 0 && errno != EINTR) {
            std::perror("kivhost: poll");
            return Wake::Deadline;
        }
        if (fds[1].revents & POLLIN) drain(c.wake[0]);
        if (fds[0].revents & POLLIN) {
            drain(c.interrupt[0]);
            if (!interrupted_ && for_call)
                std::fprintf(stderr, "\nkivhost: interrupted; stopping once the module answers "
                                     "(Ctrl-C again quits at once)\n");
            interrupted_ = true;
            if (!for_call) {
                deliver();
                return Wake::Interrupt;
            }
        }
        if (for_call && (fds[2].revents & POLLIN)) {
            drain(c.done[0]);
            deliver();
            return Wake::Done;
        }
    }
}

void Host::deliver() {
    std::vector<Event> batch;
    {
        Channel &c = channel();
        std::lock_guard<std::mutex> hold(c.lock);
        batch.swap(c.events);
    }
    if (!sink_) return;
    for (const Event &event : batch) sink_(event);
}

}  // namespace kivhost
