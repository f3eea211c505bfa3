// The simulated HAL's poll under threads: it blocks as a HAL does, wakes when a sensor is
// switched on, shares events between pollers, and can be ended by the host's thread kill.
#include <proc_count.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "libkiv.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

// The host's kill: SIGUSR1, whose handler calls pthread_exit, then join.
void KillThread(pthread_t thread) { ASSERT_EQ(0, kill_thread(static_cast<long>(thread))); }

int TaskCount() { return proc_count::threads(); }

// A joined thread may linger for a moment as a task (under qemu-user it does); give it that
// moment, without waiting for ever.
int SettledTaskCount(int at_most) {
    int count = TaskCount();
    for (int i = 0; i < 5000 && count > at_most; ++i) {
        usleep(1000);
        count = TaskCount();
    }
    return count;
}

struct Poller {
    sensors_poll_device_t *dev;
    std::atomic<int> events{0};
    sensors_event_t last;
};

// The thread that gets killed does nothing but poll, so that the kill lands in poll (or in the
// call to it) and nowhere else; how far it got shows in the device's counters.
void *PollForever(void *arg) {
    Poller *p = static_cast<Poller *>(arg);
    // ThreadSanitizer loses a signal that arrives during a thread's first blocking call; make
    // that call here, before the thread counts as polling.
    usleep(1);
    for (;;) p->dev->poll(p->dev, &p->last, 1);
    return nullptr;
}

void *PollOnce(void *arg) {
    Poller *p = static_cast<Poller *>(arg);
    while (p->dev->poll(p->dev, &p->last, 1) != 1) {
    }
    p->events.fetch_add(1);
    return nullptr;
}

class SimPollThreads : public SimHal {
protected:
    static void SetUpTestSuite() {
        // The first pthread_exit loads the unwinder; do it now, not inside a signal handler.
        dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE);
        signal(SIGUSR1, signal_handler);
    }

    pthread_t Spawn(void *(*body)(void *), Poller *p) {
        p->dev = dev_;
        pthread_t thread;
        EXPECT_EQ(0, pthread_create(&thread, nullptr, body, p));
        return thread;
    }

    // Returns once some thread has made its nth poll call since the last configure.
    static void WaitForPollCalls(uint64_t n) {
        while (sim::counters().poll_calls < n) sched_yield();
    }

    // Waits up to ten seconds: long enough under emulation, and no hang when it never comes.
    static bool WaitFor(const std::atomic<int> &events, int n) {
        for (int i = 0; i < 10000 && events.load() < n; ++i) usleep(1000);
        return events.load() >= n;
    }
};

enum class Setup { NothingOn, OnlySilentOn, SwitchedOffAgain };
const char *const kSetupNames[] = {"NothingOn", "OnlySilentOn", "SwitchedOffAgain"};

class SimPollBlocks : public SimPollThreads, public ::testing::WithParamInterface<Setup> {};

TEST_P(SimPollBlocks, UntilKilled) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Silent(2, SENSOR_TYPE_PROXIMITY)});
    if (GetParam() == Setup::OnlySilentOn) Start(2, 0);
    if (GetParam() == Setup::SwitchedOffAgain) {
        Start(1, 0);
        ASSERT_EQ(0, dev_->activate(dev_, 1, 0));
    }
    Poller p;
    pthread_t thread = Spawn(PollForever, &p);
    WaitForPollCalls(1);
    usleep(200 * 1000);
    EXPECT_EQ(1u, sim::counters().poll_calls);
    EXPECT_EQ(0u, sim::counters().events);
    KillThread(thread);
}

INSTANTIATE_TEST_SUITE_P(Sensors, SimPollBlocks,
                         ::testing::Values(Setup::NothingOn, Setup::OnlySilentOn,
                                           Setup::SwitchedOffAgain),
                         [](const ::testing::TestParamInfo<Setup> &info) {
                             return std::string(kSetupNames[static_cast<int>(info.param)]);
                         });

TEST_F(SimPollThreads, SwitchingOnWakesABlockedPoller) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    Poller p;
    pthread_t thread = Spawn(PollOnce, &p);
    WaitForPollCalls(1);
    usleep(50 * 1000);
    Start(1, 0);
    if (!WaitFor(p.events, 1)) {
        ADD_FAILURE() << "the poller never got the reading";
        KillThread(thread);
        return;
    }
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    EXPECT_EQ(1, p.last.sensor);
}

TEST_F(SimPollThreads, PollerThatOutlivesConfigureMeetsTheNewDevice) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    Poller p;
    pthread_t thread = Spawn(PollOnce, &p);
    WaitForPollCalls(1);
    sim::configure({Sensor(8, SENSOR_TYPE_GYROSCOPE)});
    Start(8, 0);
    if (!WaitFor(p.events, 1)) {
        ADD_FAILURE() << "the poller never got the reading";
        KillThread(thread);
        return;
    }
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    EXPECT_EQ(8, p.last.sensor);
}

struct Collector {
    sensors_poll_device_t *dev;
    int wanted;
    std::vector<sensors_event_t> got;
};

void *Collect(void *arg) {
    Collector *c = static_cast<Collector *>(arg);
    sensors_event_t e;
    while (static_cast<int>(c->got.size()) < c->wanted) {
        if (c->dev->poll(c->dev, &e, 1) == 1) c->got.push_back(e);
    }
    return nullptr;
}

TEST_F(SimPollThreads, TwoPollersShareTheEventsWithoutDuplicates) {
    // 1 kHz, so that both threads are often waiting for the same reading.
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER, Counting())});
    Start(1, 1 * kMs);
    const int each = 300;
    Collector a{dev_, each, {}}, b{dev_, each, {}};
    a.got.reserve(each);
    b.got.reserve(each);
    pthread_t ta, tb;
    ASSERT_EQ(0, pthread_create(&ta, nullptr, Collect, &a));
    ASSERT_EQ(0, pthread_create(&tb, nullptr, Collect, &b));
    ASSERT_EQ(0, pthread_join(ta, nullptr));
    ASSERT_EQ(0, pthread_join(tb, nullptr));

    std::vector<int64_t> stamps;
    std::vector<int> readings;
    for (const Collector *c : {&a, &b}) {
        for (const sensors_event_t &e : c->got) {
            stamps.push_back(e.timestamp);
            readings.push_back(static_cast<int>(e.data[0]));
        }
    }
    std::sort(stamps.begin(), stamps.end());
    std::sort(readings.begin(), readings.end());
    EXPECT_EQ(stamps.end(), std::adjacent_find(stamps.begin(), stamps.end())) << "an event twice";
    for (int n = 0; n < 2 * each; ++n) ASSERT_EQ(n, readings[n]) << "reading missing or twice";
}

class SimPollKill : public SimPollThreads, public ::testing::WithParamInterface<int64_t> {};

// The kill lands wherever the poller is: waiting with nothing due (silent sensor), in the middle
// of handing out readings (period 0), or both in turn (1 kHz).
TEST_P(SimPollKill, KilledPollersLeaveNoThreadBehind) {
    const int64_t period = GetParam();
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER, Counting()), Silent(2, SENSOR_TYPE_PROXIMITY)});
    Start(period < 0 ? 2 : 1, period < 0 ? 0 : period);
    const int tasks = TaskCount();
    ASSERT_GT(tasks, 0);
    for (int round = 0; round < 300; ++round) {
        Poller p;
        uint64_t calls = sim::counters().poll_calls;
        pthread_t thread = Spawn(PollForever, &p);
        // A silent poller makes one call and stays in it.
        WaitForPollCalls(calls + 1 + (period < 0 ? 0 : round % 3));
        KillThread(thread);
        if (HasFatalFailure()) return;
    }
    EXPECT_LE(SettledTaskCount(tasks), tasks);
    // The device still works after all those kills.
    if (period >= 0) Next();
}

INSTANTIATE_TEST_SUITE_P(Periods, SimPollKill, ::testing::Values(-1, 0, 1 * kMs),
                         [](const ::testing::TestParamInfo<int64_t> &info) {
                             return info.param < 0    ? std::string("Silent")
                                    : info.param == 0 ? std::string("PeriodZero")
                                                      : std::string("OneKiloHertz");
                         });

}  // namespace
}  // namespace simtest
