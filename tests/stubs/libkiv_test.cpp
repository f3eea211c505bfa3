// Tests of the host stand-in libkiv.so: what it records, echoes and counts, its range check,
// and kill_thread on threads that do not stream (the kill stress has its own test).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "kiv_stub.h"
#include "libkiv.h"

namespace {

// Calls the stub's C entry points and reads back through the kiv_stub namespace what they
// recorded, echoed, counted or passed to listeners. That state belongs to the whole process, so
// the fixture resets it before and after each of its tests, and exact counts hold whatever ran
// earlier. The range table uses a bare fixture because it checks return values alone. The kill
// tests start a real thread, wait for its ready flag, kill it, then check the return value and the
// recorded ids or the effect on the thread's cleanups.
class LibkivTest : public ::testing::Test {
protected:
    void SetUp() override { restore_defaults(); }
    void TearDown() override { restore_defaults(); }

    // Listeners set by the tests capture locals by reference. Those locals are gone once the test
    // body returns, so TearDown must remove the listeners before anything logs again.
    static void restore_defaults() {
        kiv_stub::set_recording(true);
        kiv_stub::set_echo(false);
        kiv_stub::set_log_listener(nullptr);
        kiv_stub::set_result_listener(nullptr);
        kiv_stub::clear();
    }
};

// Everything written to stderr between start() and stop().
class StderrCapture {
public:
    // Redirects descriptor 2 itself rather than the stderr stream, so raw writes to the descriptor
    // are caught too. Each start() needs one stop(), which restores the saved descriptor and
    // closes the file.
    void start() {
        // Sends text buffered earlier to the old target, so it does not land in the capture.
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    std::string stop() {
        // Must come before the dup2 below, while descriptor 2 still leads to the temporary file;
        // later, buffered text would go to the real stderr.
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::string text;
        // The duplicated descriptor shares its offset with file_, so after the writes it stands at
        // the end and reading would find nothing.
        rewind(file_);
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        fclose(file_);
        return text;
    }

private:
    FILE *file_ = nullptr;
    int saved_ = -1;
};

TEST_F(LibkivTest, RecordsEveryFieldOfALogLineAndKeepsItsNewline) {
    kiv_log_print(5, 123, "module/sensor/sensor", "sensor_init", "VORN SENSOR: %s %d\n", "open",
                  -2);
    auto lines = kiv_stub::log_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(5, lines[0].level);
    EXPECT_EQ(123ul, lines[0].line);
    EXPECT_EQ("module/sensor/sensor", lines[0].file);
    EXPECT_EQ("sensor_init", lines[0].step);
    EXPECT_EQ("VORN SENSOR: open -2\n", lines[0].text);
}

TEST_F(LibkivTest, RecordsALineLongerThanTheStackBufferExactly) {
    // The formatted result is 5000 + 3 + 2 = 5005 characters; the "|7" at the end shows that the
    // arguments after the long one survive too.
    std::string long_text(5000, 'x');
    long_text += "end";
    kiv_log_print(3, 1, "f", "s", "%s|%d", long_text.c_str(), 7);
    auto lines = kiv_stub::log_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(long_text + "|7", lines[0].text);
}

TEST_F(LibkivTest, NullFileAndStepRecordAsEmptyTexts) {
    kiv_log_print(2, 9, nullptr, nullptr, "%s", "detail");
    auto lines = kiv_stub::log_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("", lines[0].file);
    EXPECT_EQ("", lines[0].step);
    EXPECT_EQ("detail", lines[0].text);
}

TEST_F(LibkivTest, ResultKeepsExactlyLengthBytes) {
    const char with_nul[] = "Acc\0tail";
    // The 8 bytes are "Acc", the NUL and "tail", so the length argument, not the NUL, must decide
    // where the text ends.
    EXPECT_EQ(0, kiv_stub_print_callback("Sensor", "pcba", with_nul, 8, 2));
    // Here the length is shorter than the string: 3 of its bytes are kept, giving "Acc".
    EXPECT_EQ(0, kiv_stub_print_callback("Sensor", "kiv", "Acc\nx: 1.0\n", 3, 2));
    auto results = kiv_stub::results();
    ASSERT_EQ(2u, results.size());
    EXPECT_EQ("Sensor", results[0].module);
    EXPECT_EQ("pcba", results[0].subcmd);
    // The length is given because building the string from the pointer alone would stop at the NUL
    // and compare with "Acc".
    EXPECT_EQ(std::string(with_nul, 8), results[0].text);
    EXPECT_EQ(8, results[0].length);
    EXPECT_EQ(2, results[0].type);
    EXPECT_EQ("Acc", results[1].text);
    EXPECT_EQ("kiv", results[1].subcmd);
}

TEST_F(LibkivTest, RecordingOffStillCountsAndCallsListeners) {
    int lines_heard = 0;
    int results_heard = 0;
    std::string last_text;
    kiv_stub::set_log_listener([&](const kiv_stub::LogLine &line) {
        ++lines_heard;
        last_text = line.text;
    });
    kiv_stub::set_result_listener([&](const kiv_stub::Result &) { ++results_heard; });
    kiv_stub::set_recording(false);
    kiv_log_print(3, 1, "f", "s", "n=%d", 1);
    kiv_log_print(3, 2, "f", "s", "n=%d", 2);
    kiv_stub_print_callback("Sensor", "kiv", "r", 1, 2);

    EXPECT_TRUE(kiv_stub::log_lines().empty());
    EXPECT_TRUE(kiv_stub::results().empty());
    EXPECT_EQ(2u, kiv_stub::counters().log_lines);
    EXPECT_EQ(1u, kiv_stub::counters().results);
    EXPECT_EQ(2, lines_heard);
    EXPECT_EQ(1, results_heard);
    EXPECT_EQ("n=2", last_text);
}

TEST_F(LibkivTest, ListenerRunsAfterRecordingAndMayCallBack) {
    size_t recorded_when_heard = 0;
    kiv_stub::set_log_listener([&](const kiv_stub::LogLine &) {
        recorded_when_heard = kiv_stub::log_lines().size();  // would deadlock if called locked
    });
    kiv_log_print(3, 1, "f", "s", "one");
    EXPECT_EQ(1u, recorded_when_heard);
}

TEST_F(LibkivTest, ClearForgetsEverythingAndZeroesCounters) {
    kiv_log_print(3, 1, "f", "s", "x");
    kiv_stub_print_callback("m", "c", "r", 1, 2);
    inside_float(1.0f, 0.0f, 2.0f);
    // An id of -1 needs no running thread, yet it leaves both a recorded id and a count for
    // clear() to remove.
    kill_thread(-1);
    kiv_stub::clear();
    EXPECT_TRUE(kiv_stub::log_lines().empty());
    EXPECT_TRUE(kiv_stub::results().empty());
    EXPECT_TRUE(kiv_stub::kill_thread_ids().empty());
    kiv_stub::Counters c = kiv_stub::counters();
    EXPECT_EQ(0u, c.log_lines);
    EXPECT_EQ(0u, c.results);
    EXPECT_EQ(0u, c.inside_float_calls);
    EXPECT_EQ(0u, c.kill_thread_calls);
}

TEST_F(LibkivTest, EchoShowsLevelStepAndTextFromTheMinimumLevel) {
    // With a minimum of 3, levels 3 and 5 are shown and level 2 is dropped.
    kiv_stub::set_echo(true, 3);
    StderrCapture capture;
    capture.start();
    kiv_log_print(3, 1, "f", "sensor_init", "start sensor initial\n");
    kiv_log_print(2, 2, "f", "sensor_init", "below the minimum");
    // This text has no newline of its own, yet the echo is expected to end the line.
    kiv_log_print(5, 3, "f", "sensor_enable", "failed");
    // "Acc\nx: 1\n" is 3 + 1 + 4 + 1 = 9 bytes. In the echo the inner newline becomes " | " and
    // the last one ends the line.
    kiv_stub_print_callback("Sensor", "pcba", "Acc\nx: 1\n", 9, 2);
    std::string echoed = capture.stop();

    EXPECT_NE(std::string::npos, echoed.find("[L3] sensor_init: start sensor initial\n"));
    EXPECT_NE(std::string::npos, echoed.find("[L5] sensor_enable: failed\n"));
    EXPECT_EQ(std::string::npos, echoed.find("below the minimum"));
    EXPECT_NE(std::string::npos, echoed.find("[R] Sensor pcba (type 2, 9 bytes): Acc | x: 1\n"));
    // The recorded text stays exact.
    EXPECT_EQ("start sensor initial\n", kiv_stub::log_lines()[0].text);
}

TEST_F(LibkivTest, NoEchoByDefault) {
    StderrCapture capture;
    capture.start();
    kiv_log_print(5, 1, "f", "s", "quiet");
    EXPECT_EQ("", capture.stop());
}

TEST_F(LibkivTest, TwoThreadsRecordEveryLineAndResultInTheirOwnOrder) {
    constexpr int kEach = 2000;
    // Each thread numbers its lines from 0 and passes its name as the step, so the checks can
    // separate the two sequences. The text buffer is local to one pass of the loop, so the record
    // must hold its own copy.
    auto writer = [](const char *step) {
        for (int i = 0; i < kEach; ++i) {
            kiv_log_print(3, static_cast<unsigned long>(i), "f", step, "%s %d", step, i);
            char text[32];
            int length = snprintf(text, sizeof text, "%d", i);
            kiv_stub_print_callback("Sensor", step, text, length, 2);
        }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    a.join();
    b.join();

    auto lines = kiv_stub::log_lines();
    ASSERT_EQ(2u * kEach, lines.size());
    unsigned long next_a = 0, next_b = 0;
    for (const auto &line : lines) {
        // The threads may interleave in any way; only the order within each one is checked. For
        // b0, a0, a1 the counters end at next_a = 2 and next_b = 1. A lost, repeated or swapped
        // line fails at the first mismatch.
        unsigned long &next = line.step == "a" ? next_a : next_b;
        ASSERT_EQ(next, line.line);
        ASSERT_EQ(line.step + " " + std::to_string(next), line.text);
        ++next;
    }
    auto results = kiv_stub::results();
    ASSERT_EQ(2u * kEach, results.size());
    int result_a = 0, result_b = 0;
    for (const auto &result : results) {
        int &next = result.subcmd == "a" ? result_a : result_b;
        ASSERT_EQ(std::to_string(next), result.text);
        ++next;
    }
    EXPECT_EQ(2u * kEach, kiv_stub::counters().log_lines);
    EXPECT_EQ(2u * kEach, kiv_stub::counters().results);
}

struct RangeRow {
    float value, min, max;
    bool inside;
};

class InsideFloatTest : public ::testing::TestWithParam<RangeRow> {};

TEST_P(InsideFloatTest, IsTrueExactlyWhenMinLeValueLeMax) {
    const RangeRow &row = GetParam();
    EXPECT_EQ(row.inside, inside_float(row.value, row.min, row.max))
        << row.value << " in [" << row.min << ", " << row.max << "]";
}

// Both ends count as inside. The reversed range 2 to 0 holds no value, since 1 fails 2 <= 1, and
// NaN is outside because every ordered comparison with it is false.
INSTANTIATE_TEST_SUITE_P(
    Rows, InsideFloatTest,
    ::testing::Values(RangeRow{1.0f, 0.0f, 2.0f, true}, RangeRow{0.0f, 0.0f, 2.0f, true},
                      RangeRow{2.0f, 0.0f, 2.0f, true}, RangeRow{-0.001f, 0.0f, 2.0f, false},
                      RangeRow{2.001f, 0.0f, 2.0f, false}, RangeRow{-9.8f, -10.0f, -9.0f, true},
                      RangeRow{1.0f, 2.0f, 0.0f, false}, RangeRow{NAN, 0.0f, 2.0f, false},
                      RangeRow{5.0f, 5.0f, 5.0f, true}));

TEST_F(LibkivTest, InsideFloatCountsEveryCall) {
    inside_float(1.0f, 0.0f, 2.0f);
    // 3 is outside the range, so the count does not depend on the answer.
    inside_float(3.0f, 0.0f, 2.0f);
    EXPECT_EQ(2u, kiv_stub::counters().inside_float_calls);
}

TEST_F(LibkivTest, KillThreadOfMinusOneReturnsMinusOneAndRecordsTheId) {
    EXPECT_EQ(-1, kill_thread(-1));
    EXPECT_EQ(std::vector<long>{-1}, kiv_stub::kill_thread_ids());
    EXPECT_EQ(1u, kiv_stub::counters().kill_thread_calls);
}

std::atomic<bool> sleeper_ready{false};

// Plain frame, no cleanups: it is ended by pthread_exit from the signal handler.
void *sleeper_main(void *) {
    sigset_t kill_set;
    sigemptyset(&kill_set);
    sigaddset(&kill_set, SIGUSR1);
    // A new thread inherits its creator's signal mask. If SIGUSR1 were blocked there, the signal
    // would stay pending and pause() would not end.
    pthread_sigmask(SIG_UNBLOCK, &kill_set, nullptr);
    // Set only after the unblock, so whoever sees the flag can rely on the signal being
    // deliverable.
    sleeper_ready.store(true);
    for (;;) pause();
    return nullptr;
}

TEST_F(LibkivTest, KillThreadEndsAThreadBlockedInASystemCallAndJoinsIt) {
    // Must be in place before the kill, because the default action of SIGUSR1 ends the whole
    // process.
    signal(SIGUSR1, signal_handler);
    sleeper_ready.store(false);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, sleeper_main, nullptr));
    while (!sleeper_ready.load()) usleep(1000);
    usleep(10000);  // into pause()
    // kill_thread has already joined the thread when it returns 0, so the test must not join it
    // again.
    EXPECT_EQ(0, kill_thread(static_cast<long>(thread)));
    EXPECT_EQ(-1, kill_thread(-1));
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((std::vector<long>{static_cast<long>(thread), -1}), kiv_stub::kill_thread_ids());
    EXPECT_EQ(2u, kiv_stub::counters().kill_thread_calls);
}

std::atomic<bool> cleanup_ran{false};
std::atomic<bool> cleaner_ready{false};

// Runs on the dying thread; the join inside kill_thread makes the stored value visible to the
// test.
void note_cleanup(void *) { cleanup_ran.store(true); }

void *cleaner_main(void *) {
    sigset_t kill_set;
    sigemptyset(&kill_set);
    sigaddset(&kill_set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &kill_set, nullptr);
    // Pushed before the ready flag is set, so the cleanup is registered by the time the test can
    // send the kill.
    pthread_cleanup_push(note_cleanup, nullptr);
    cleaner_ready.store(true);
    for (;;) pause();
    // Never reached, but push and pop are macros that must pair up in the same block for the code
    // to compile.
    pthread_cleanup_pop(0);
    return nullptr;
}

// KIV_STUB_KILL_UNWINDS: glibc's unwinding pthread_exit (cleanups run) or bionic's way (none).
TEST_F(LibkivTest, KillRunsTheThreadsCleanupsExactlyWhenBuiltToUnwind) {
    signal(SIGUSR1, signal_handler);
    cleanup_ran.store(false);
    cleaner_ready.store(false);
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, cleaner_main, nullptr));
    while (!cleaner_ready.load()) usleep(1000);
    usleep(10000);
    EXPECT_EQ(0, kill_thread(static_cast<long>(thread)));
    // Checks both directions: a build that unwinds must run the cleanup, and one that does not
    // must leave the flag false.
    EXPECT_EQ(KIV_STUB_KILL_UNWINDS != 0, cleanup_ran.load());
}

}  // namespace
