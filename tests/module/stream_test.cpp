// The streaming test "kiv": a worker reports every reading until module_stop ends it.
#include <errno.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "harness.h"

using kivtest::dump_log;
using kivtest::eventually;
using kivtest::has_line;
using kivtest::log;
using kivtest::log_of;
using kivtest::ModuleTest;
using kivtest::sensor;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

size_t result_count() { return kiv_stub::counters().results; }

class StreamTest : public ModuleTest {};

TEST_F(StreamTest, ReturnsOnceTheWorkerRunsAndTextsComeWithEvents) {
    // A silent sensor: the worker runs, but no text may come before an event does.
    sim::SimSensor quiet = sensor("quiet magnetometer", 3, 2);
    quiet.silent = true;
    device({quiet});
    EXPECT_EQ(module->run("kiv", {{"type", "mag"}, {"module", "line-3"}, {"delay", "10"}}), 0);
    auto lines = log_of("module_run_kiv");
    ASSERT_EQ(lines.size(), 3u) << dump_log();
    EXPECT_EQ(lines[0], "run kiv start for module:[Sensor]");
    EXPECT_EQ(lines[1], "create thread(thread id=" +
                            std::to_string(static_cast<unsigned long>(module->kiv()->worker_thread)) +
                            ") for module:[Sensor]");
    EXPECT_EQ(lines[2], "run kiv finished for module:[Sensor]");
    EXPECT_EQ(log().back(), "L3 module_run: module run finished for module:[Sensor], subcmd=kiv");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result_count(), 0u);
    EXPECT_EQ(module->stop(), 0);  // ends the worker blocked in poll
    EXPECT_THAT(kiv_stub::kill_thread_ids(),
                ElementsAre(static_cast<long>(module->kiv()->worker_thread)));
}

TEST_F(StreamTest, AccelerometerTextsCarryKivTheNameAndTheCalibration) {
    if (kivtest::calibration_variant() != "good") GTEST_SKIP();
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"module", "line-3"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 5; }));
    pthread_t worker = module->kiv()->worker_thread;
    EXPECT_EQ(module->stop(), 0);
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(static_cast<long>(worker)));
    EXPECT_EQ(module->kiv()->worker_thread, worker);
    EXPECT_FALSE(sim::is_enabled(1));
    EXPECT_TRUE(has_line("L3 sensor_enable: sensor(BMI160 Accelerometer) disable success\n"));
    size_t after_stop = result_count();
    for (const auto &r : kivtest::results()) {
        EXPECT_EQ(r.module, "line-3");
        EXPECT_EQ(r.subcmd, "kiv");
        EXPECT_EQ(r.text, "Acc\nx = 0.10000\ny = -0.20000\nz = 9.81000\ncalibration result = success \n");
        EXPECT_EQ(r.type, 2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result_count(), after_stop);
    // A second stop finds no worker and hands over no stale id.
    module->stop();
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(static_cast<long>(worker), -1));
}

struct StreamCase {
    const char *type;
    const char *text;
};

class StreamTextTest : public ModuleTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTextTest, TextsByType) {
    EXPECT_EQ(module->run("kiv", {{"type", GetParam().type}}), 0);  // "delay" missing: period 0
    ASSERT_TRUE(eventually([] { return result_count() >= 3; }));
    module->stop();
    EXPECT_EQ(kivtest::results().at(0).text, GetParam().text);
    EXPECT_EQ(sim::set_delay_calls().back().period_ns, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Types, StreamTextTest,
    ::testing::Values(
        // the gyroscope cannot be calibrated: the attempt leaves -1
        StreamCase{"gyr", "Gyr\nx = 0.00000\ny = 0.00000\nz = 0.00000\ncalibration result = failed \n"},
        StreamCase{"mag", "Mag\nx = 20.00000\ny = -5.00000\nz = -40.00000\n"},
        StreamCase{"hall", "Hal\nvalue = 1.00000\n"}),
    [](const auto &info) { return std::string(info.param.type); });

TEST_F(StreamTest, BoardTestOfAnotherSensorTakesTheWorkerAlong) {
    EXPECT_EQ(module->run("kiv", {{"type", "mag"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 3; }));
    EXPECT_EQ(module->run("pcba", {{"type", "bar"}, {"min_limit", "100"}, {"max_limit", "102"}, {"delay", "5"}}),
              0);
    // The worker finishes its current wait, then waits for the board-tested sensor, now off.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t settled = result_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(result_count(), settled);
    module->stop();
}

TEST_F(StreamTest, SecondStreamEndsTheFirstWorker) {
    EXPECT_EQ(module->run("kiv", {{"type", "mag"}}), 0);
    pthread_t first = module->kiv()->worker_thread;
    EXPECT_EQ(module->run("kiv", {{"type", "gyr"}, {"module", "second"}}), 0);
    pthread_t second = module->kiv()->worker_thread;
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(static_cast<long>(first)));
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start + 1; }));
    kiv_stub::clear();
    ASSERT_TRUE(eventually([] { return result_count() >= 3; }));
    EXPECT_THAT(kivtest::results().back().text, StartsWith("Gyr\n"));
    EXPECT_EQ(kivtest::results().back().module, "second");
    module->stop();
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(static_cast<long>(second)));
}

TEST_F(StreamTest, WorkerRidesOutEmptyPolls) {
    sim::Faults faults;
    faults.poll_fail_times = 20;
    faults.poll_fail_result = -EAGAIN;
    device(kivtest::small_phone(), faults);
    EXPECT_EQ(module->run("kiv", {{"type", "bar"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 2; }));
    module->stop();
    EXPECT_THAT(kivtest::results().at(0).text, EndsWith("value = 101.50000\n"));
}

TEST_F(StreamTest, StartStopCyclesLeaveNothingRunning) {
    std::mt19937 random(12345);
    for (int cycle = 0; cycle < 50; cycle++) {
        ASSERT_EQ(module->run("kiv", {{"type", "mag"}, {"delay", "0"}}), 0) << "cycle " << cycle;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ASSERT_EQ(module->stop(), 0);
        ASSERT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }))
            << "cycle " << cycle;
        kiv_stub::clear();
    }
    EXPECT_FALSE(sim::is_enabled(3));
}

// A host that acts from inside its print callback, on the worker's own thread: on the nth
// reading it calls what `act` says, after recording the reading as the stand-in does.
struct CallbackHost {
    kiv_module_t *kiv = nullptr;
    int act_on = 0;
    std::function<void(kiv_module_t *)> act;
    std::atomic<int> readings{0};
    pthread_t acting_thread{};  // the worker that acted; read once `acted` is set
    std::atomic<bool> acted{false};
};
CallbackHost *g_host = nullptr;

int acting_callback(const char *module, const char *subcmd, const char *result, int length, int type) {
    int r = kiv_stub_print_callback(module, subcmd, result, length, type);
    if (++g_host->readings == g_host->act_on) {
        g_host->acting_thread = pthread_self();
        g_host->act(g_host->kiv);
        g_host->acted = true;
    }
    return r;
}

class CallbackStopTest : public StreamTest {
protected:
    void Act(int on_reading, std::function<void(kiv_module_t *)> act) {
        host_.kiv = module->kiv();
        host_.act_on = on_reading;
        host_.act = std::move(act);
        g_host = &host_;
        module->kiv()->print_callback = acting_callback;
    }
    void TearDown() override {
        if (module->loaded()) module->kiv()->print_callback = kiv_stub_print_callback;
        StreamTest::TearDown();
        g_host = nullptr;
    }
    CallbackHost host_;
};

TEST_F(CallbackStopTest, StopOnTheThirdReadingEndsTheStreamWithoutAKill) {
    Act(3, [](kiv_module_t *kiv) { EXPECT_EQ(kiv->methods->module_stop(kiv), 0); });
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([&] { return host_.acted.load(); })) << dump_log();
    // Nothing more is reported, and the worker has ended by itself.
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result_count(), 3u);
    EXPECT_EQ(host_.readings.load(), 3);
    EXPECT_THAT(log_of("module_stop"), ElementsAre("module stop start for module:[Sensor]",
                                                   "module stop finished for module:[Sensor]"));
    EXPECT_TRUE(has_line("L3 sensor_enable: sensor(BMI160 Accelerometer) disable success\n"));
    EXPECT_FALSE(sim::is_enabled(1));
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(-1));

    // Everything works at once afterwards: a second stop, and a new stream that reports.
    EXPECT_EQ(module->stop(), 0);
    module->kiv()->print_callback = kiv_stub_print_callback;
    kiv_stub::clear();
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 3; }));
    EXPECT_EQ(module->stop(), 0);
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(static_cast<long>(module->kiv()->worker_thread)));
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
}

TEST_F(CallbackStopTest, NewStreamAndDeinitFromTheCallbackDoNotBlock) {
    Act(2, [](kiv_module_t *kiv) {
        EXPECT_EQ(kiv->methods->module_deinit(kiv), 0);
        kiv_params_t params = {{"type", "mag"}, {"module", "again"}, {"delay", "5"}};
        EXPECT_EQ(kiv->methods->module_run(kiv, "kiv", params), 0);
    });
    EXPECT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([&] { return host_.acted.load(); })) << dump_log();
    // Read only now: the request from the callback rewrites the descriptor's worker id.
    pthread_t first = host_.acting_thread;
    pthread_t second = module->kiv()->worker_thread;
    EXPECT_FALSE(pthread_equal(first, second));
    // The first worker ended itself: its stream reported two readings, the new one reports on.
    ASSERT_TRUE(eventually([] { return result_count() >= 5; }));
    std::vector<kiv_stub::Result> results = kivtest::results();
    EXPECT_THAT(results[1].text, StartsWith("Acc\n"));
    for (size_t i = 2; i < results.size(); i++) {
        EXPECT_THAT(results[i].text, StartsWith("Mag\n")) << i;
        EXPECT_EQ(results[i].module, "again");
    }
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start + 1; }));
    EXPECT_EQ(module->stop(), 0);
    EXPECT_THAT(kiv_stub::kill_thread_ids(), ElementsAre(-1, static_cast<long>(second)));
}

std::atomic<bool> g_lingering_stopped{false};

// Workers stopped from their own callback are reaped before the next stream, so that the slots
// the unload waits on are never used up: after eight of them (as many as it keeps), a ninth that
// lingers in its callback past its stop still holds the unload until it has left the module.
TEST_F(CallbackStopTest, SelfStoppedWorkersAreReapedAndTheUnloadWaitsForTheLast) {
    for (int stream = 0; stream < 8; ++stream) {
        SCOPED_TRACE(stream);
        host_.readings = 0;
        host_.acted = false;
        Act(1, [](kiv_module_t *kiv) { EXPECT_EQ(kiv->methods->module_stop(kiv), 0); });
        ASSERT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0);
        ASSERT_TRUE(eventually([&] { return host_.acted.load(); })) << dump_log();
        EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
    }
    host_.readings = 0;
    host_.acted = false;
    g_lingering_stopped = false;
    Act(1, [](kiv_module_t *kiv) {
        EXPECT_EQ(kiv->methods->module_stop(kiv), 0);
        g_lingering_stopped = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still in the callback
    });
    ASSERT_EQ(module->run("kiv", {{"type", "acc"}, {"delay", "5"}}), 0);
    ASSERT_TRUE(eventually([] { return g_lingering_stopped.load(); })) << dump_log();
    auto start = std::chrono::steady_clock::now();
    module->unload();  // returns into the module's code would crash once it is unmapped
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200)) << "the unload did not wait";
    EXPECT_TRUE(host_.acted.load());
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
}

// Runs in a process of its own, which has ended no thread before: the module's unload must end
// the worker without deadlocking on the loader's lock.
class UnloadDuringStream : public ModuleTest {};

TEST_F(UnloadDuringStream, EndsTheWorkerAndLoadsAgain) {
    kiv_stub::set_recording(false);
    EXPECT_EQ(module->run("kiv", {{"type", "mag"}, {"delay", "0"}}), 0);
    ASSERT_TRUE(eventually([] { return result_count() >= 100; }));
    module->unload();
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
    size_t after_unload = result_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result_count(), after_unload);

    kivtest::LoadedModule again;
    ASSERT_TRUE(again.loaded());
    EXPECT_EQ(again.run("kiv", {{"type", "mag"}, {"delay", "0"}}), 0);
    ASSERT_TRUE(eventually([&] { return result_count() >= after_unload + 100; }));
    EXPECT_EQ(again.stop(), 0);
    kiv_stub::set_recording(true);
}

}  // namespace
