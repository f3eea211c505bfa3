// The first pthread_exit of a process must not need the loader's lock. Here a worker is killed
// from a library destructor that dlclose runs while holding that lock, as when a host unloads
// a module whose destructor ends its streaming worker. This process makes no other kill, so
// the kill it makes is the first; without libkiv's load-time preload of the unwinder it
// deadlocks, and the alarm ends the test.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "libkiv.h"

namespace {

std::atomic<bool> worker_ready{false};
pthread_t worker;
std::atomic<int> kill_result{1};

void *worker_main(void *) {
    signal(SIGUSR1, signal_handler);
    sigset_t kill_set;
    sigemptyset(&kill_set);
    sigaddset(&kill_set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &kill_set, nullptr);
    worker_ready.store(true);
    for (;;) pause();
    return nullptr;
}

void kill_worker_from_destructor() { kill_result.store(kill_thread(static_cast<long>(worker))); }

TEST(LoaderLockTest, FirstKillFromALibraryDestructorDoesNotDeadlock) {
    signal(SIGUSR1, signal_handler);
    ASSERT_EQ(0, pthread_create(&worker, nullptr, worker_main, nullptr));
    while (!worker_ready.load()) usleep(1000);

    void *library = dlopen(STUB_UNLOAD_HOOK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto hook = reinterpret_cast<void (**)(void)>(dlsym(library, "kiv_test_unload_hook"));
    ASSERT_NE(nullptr, hook) << dlerror();
    *hook = kill_worker_from_destructor;

    alarm(60);  // a deadlock ends the process here, and the test fails
    EXPECT_EQ(0, dlclose(library));
    alarm(0);
    EXPECT_EQ(0, kill_result.load());
}

}  // namespace
