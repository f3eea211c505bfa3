// Kill stress for the host stand-in: a reader thread that logs and reports in a tight loop is
// ended by kill_thread hundreds of times in a row, so that kills land all over libkiv's
// logging and result paths. The process must survive, no thread may be left behind, and the
// stand-in's lock must be free afterwards.
#include <proc_count.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "kiv_stub.h"
#include "libkiv.h"

namespace {

constexpr int kRounds = 500;

struct Reader {
    std::atomic<uint64_t> iterations{0};
    std::atomic<bool> started{false};
};

int create_blocked(pthread_t *thread, void *(*start)(void *), void *arg) {
    sigset_t kill_set, old;
    sigemptyset(&kill_set);
    sigaddset(&kill_set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &kill_set, &old);
    int error = pthread_create(thread, nullptr, start, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

void unblock_kill() {
    sigset_t kill_set;
    sigemptyset(&kill_set);
    sigaddset(&kill_set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &kill_set, nullptr);
}

// The killable thread, written as the module's worker must be: a plain frame (no locals with
// destructors, not noexcept, no catch) so that pthread_exit's unwinding passes through it.
void *reader_main(void *arg) {
    Reader *reader = static_cast<Reader *>(arg);
    signal(SIGUSR1, signal_handler);
    unblock_kill();
    reader->started.store(true);
    char text[64];
    for (;;) {
        unsigned long long n = reader->iterations.load(std::memory_order_relaxed);
        kiv_log_print(3, __LINE__, "tests/stubs/kill_stress", "reader", "tick %llu\n", n);
        int length = snprintf(text, sizeof text, "Acc\nx: %llu\n", n);
        kiv_stub_print_callback("Sensor", "kiv", text, length, 2);
        reader->iterations.store(n + 1, std::memory_order_relaxed);
    }
    return nullptr;
}

int thread_count() { return proc_count::threads(); }

void *idle_main(void *) { return nullptr; }

// Threads of this process once any helper thread a runtime starts with the first
// pthread_create (ThreadSanitizer's, say) is there.
int thread_count_at_start() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle_main, nullptr) == 0) pthread_join(thread, nullptr);
    usleep(10000);
    return thread_count();
}

// A joined thread can stay listed for a moment after pthread_join returns.
int thread_count_settled(int expected) {
    int count = thread_count();
    for (int i = 0; i < 200 && count != expected; ++i) {
        usleep(10000);
        count = thread_count();
    }
    return count;
}

void sleep_us(long us) {
    timespec ts{0, us * 1000};
    nanosleep(&ts, nullptr);
}

// True when a fresh thread can log and report within the time limit: no lock was left held.
std::atomic<bool> probe_done{false};
void *probe_main(void *) {
    kiv_log_print(3, __LINE__, "tests/stubs/kill_stress", "probe", "still logging");
    kiv_stub_print_callback("Sensor", "kiv", "probe", 5, 2);
    probe_done.store(true);
    return nullptr;
}
bool logging_works_within(int seconds) {
    probe_done.store(false);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, probe_main, nullptr) != 0) return false;
    for (int i = 0; i < seconds * 100 && !probe_done.load(); ++i) usleep(10000);
    if (!probe_done.load()) return false;  // left running: it is stuck on a lock
    pthread_join(thread, nullptr);
    return true;
}

class KillStressTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before any killable thread exists: SIGUSR1's default action ends the process.
        signal(SIGUSR1, signal_handler);
        kiv_stub::set_log_listener(nullptr);
        kiv_stub::set_result_listener(nullptr);
        kiv_stub::set_recording(true);
        kiv_stub::clear();
    }
    void TearDown() override {
        kiv_stub::set_log_listener(nullptr);
        kiv_stub::set_result_listener(nullptr);
        kiv_stub::set_recording(true);
        kiv_stub::clear();
    }
};

TEST_F(KillStressTest, ReaderKilledFiveHundredTimesLeavesNoThreadAndNoLockHeld) {
    const int threads_at_start = thread_count_at_start();
    ASSERT_GT(threads_at_start, 0);
    uint64_t completed = 0;
    uint64_t recorded_rounds_lines = 0;

    for (int round = 0; round < kRounds; ++round) {
        // Both recording paths: storing, and counting only (the benchmark setting).
        const bool recording = round % 2 == 0;
        kiv_stub::set_recording(recording);
        const uint64_t lines_before = kiv_stub::counters().log_lines;

        Reader reader;
        pthread_t thread;
        // Created with the kill blocked, as a killable thread must be: a kill sent before the
        // thread runs stays pending until reader_main unblocks it.
        ASSERT_EQ(0, create_blocked(&thread, reader_main, &reader));
        // Spread the landing points: at once (often before the thread has even started), after
        // a number of iterations, or after a short sleep.
        switch (round % 4) {
        case 0:
            break;
        case 1:
            while (reader.iterations.load() < static_cast<uint64_t>(round % 97)) sched_yield();
            break;
        case 2:
            while (!reader.started.load()) sched_yield();
            sleep_us(50 + (round * 37) % 900);
            break;
        default:
            while (!reader.started.load()) sched_yield();
            for (volatile int spin = 0; spin < (round * 131) % 20000; ++spin) {
            }
            break;
        }
        ASSERT_EQ(0, kill_thread(static_cast<long>(thread))) << "round " << round;
        completed += reader.iterations.load();
        if (recording) recorded_rounds_lines += kiv_stub::counters().log_lines - lines_before;
    }
    kiv_stub::set_recording(true);

    EXPECT_EQ(threads_at_start, thread_count_settled(threads_at_start));
    EXPECT_TRUE(logging_works_within(10)) << "a kill left the stand-in's lock held";

    // Every finished iteration logged and reported once; a killed one at most once more.
    kiv_stub::Counters c = kiv_stub::counters();
    EXPECT_EQ(static_cast<uint64_t>(kRounds), c.kill_thread_calls);
    EXPECT_GE(c.log_lines, completed + 1);
    EXPECT_LE(c.log_lines, completed + kRounds + 1);
    EXPECT_GE(c.results, completed + 1);
    EXPECT_LE(c.results, completed + kRounds + 1);

    // No record was torn by a kill.
    auto lines = kiv_stub::log_lines();
    ASSERT_EQ(recorded_rounds_lines + 1, lines.size());
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        ASSERT_EQ(0u, lines[i].text.rfind("tick ", 0)) << lines[i].text;
        ASSERT_EQ('\n', lines[i].text.back());
        ASSERT_EQ("reader", lines[i].step);
    }
    EXPECT_EQ("still logging", lines.back().text);
    printf("%d kills; %llu completed iterations\n", kRounds,
           static_cast<unsigned long long>(completed));
}

// A listener runs with the kill blocked: a kill sent while it runs waits until it is done.
std::atomic<int> listener_entered{0};
std::atomic<int> listener_left{0};

TEST_F(KillStressTest, KillSentDuringAListenerLandsAfterIt) {
    kiv_stub::set_recording(false);
    kiv_stub::set_log_listener([](const kiv_stub::LogLine &) {
        listener_entered.fetch_add(1);
        sleep_us(2000);
        listener_left.fetch_add(1);
    });
    const int threads_at_start = thread_count_at_start();
    for (int round = 0; round < 20; ++round) {
        Reader reader;
        pthread_t thread;
        const int entered_before = listener_entered.load();
        // Created with the kill blocked, as a killable thread must be: a kill sent before the
        // thread runs stays pending until reader_main unblocks it.
        ASSERT_EQ(0, create_blocked(&thread, reader_main, &reader));
        while (listener_entered.load() == entered_before) sched_yield();
        ASSERT_EQ(0, kill_thread(static_cast<long>(thread)));
        EXPECT_EQ(listener_entered.load(), listener_left.load()) << "round " << round;
    }
    EXPECT_EQ(threads_at_start, thread_count_settled(threads_at_start));
}

}  // namespace
