// The module when the system refuses it a thread: pthread_create is taken over here (this
// program exports its own, which the module's calls bind to) and fails on request, as it does
// when a process has no threads or memory left.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "harness.h"

namespace {

std::atomic<int> threads_to_refuse{0};
thread_local bool own_thread = false;  // the test's own threads are never refused

// Runs `call` on a thread of its own; a call still running after `limit` fails the test and
// ends the process, saying what hung.
void within(const char *what, std::chrono::seconds limit, const std::function<void()> &call) {
    std::atomic<bool> done{false};
    own_thread = true;
    std::thread watchdog([&] {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!done.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load()) {
            std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
            std::_Exit(1);
        }
    });
    own_thread = false;
    call();
    done = true;
    watchdog.join();
}

}  // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    using Real = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    for (int left = threads_to_refuse.load(); left > 0 && !own_thread;)
        if (threads_to_refuse.compare_exchange_weak(left, left - 1)) return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {

class ThreadFailure : public kivtest::ModuleTest {};

// A stream whose worker cannot be created fails with the system's reason and leaves nothing
// held: module_stop returns at once, and the next stream streams.
TEST_F(ThreadFailure, RefusedWorkerThreadLeavesTheModuleUsable) {
    threads_to_refuse = 1;
    int status = 0;
    within("module_run(\"kiv\") with its thread refused", std::chrono::seconds(20),
           [&] { status = module->run("kiv", {{"type", "acc"}, {"delay", "5"}}); });
    EXPECT_EQ(status, -1);
    EXPECT_EQ(threads_to_refuse.load(), 0) << "the module created no thread of its own";
    EXPECT_EQ(kivtest::count_lines("L5 module_run_kiv: Can't create pthread, error=Resource temporarily unavailable\n"), 1)
        << kivtest::dump_log();
    within("module_stop after the refused thread", std::chrono::seconds(5), [&] { EXPECT_EQ(module->stop(), 0); });
    EXPECT_FALSE(sim::is_enabled(1));
    within("a second module_run(\"kiv\")", std::chrono::seconds(20),
           [&] { EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0); });
    EXPECT_TRUE(kivtest::eventually([] { return kiv_stub::counters().results >= 3; })) << kivtest::dump_log();
    within("module_stop of the second stream", std::chrono::seconds(5), [&] { EXPECT_EQ(module->stop(), 0); });
}

}  // namespace
