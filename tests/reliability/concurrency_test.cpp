// Host threads calling into the module at once, with and without a stream running; built and
// run under ThreadSanitizer by scripts/ci-reliability.sh, where any report fails the run.
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "harness.h"
#include "reliability.h"

using kivtest::dump_log;
using kivtest::eventually;
using kivtest::ModuleTest;

namespace {

int run_seconds() {
    const char *text = getenv("KIV_CONCURRENCY_SECONDS");
    int s = text != nullptr ? atoi(text) : 0;
    return s > 0 ? s : 12;
}

kiv_params_t gyro_board_test() {
    return {{"type", "gyr"},       {"module", "line-4"},  {"delay", "0"},
            {"x_min_limit", "-1"}, {"x_max_limit", "1"},  {"y_min_limit", "-1"},
            {"y_max_limit", "1"},  {"z_min_limit", "-1"}, {"z_max_limit", "1"}};
}

class Concurrency : public ModuleTest {
protected:
    void SetUp() override {
        // ThreadSanitizer starts a thread of its own with the first thread of the process; let
        // that happen before the fixture counts threads.
        std::thread([] {}).join();
        ModuleTest::SetUp();
        kiv_stub::set_recording(false);
    }
    void TearDown() override {
        kiv_stub::set_recording(true);
        ModuleTest::TearDown();
    }
};

// What one host thread may ask while a stream of the accelerometer runs. A board test of the
// gyroscope competes with the worker for the device's events, so it may also fail.
enum Action { BOARD, CALIBRATE, UNKNOWN, STOP, DEINIT, RESTART, ACTIONS };

TEST_F(Concurrency, StreamSurvivesRandomHostCalls) {
    constexpr int kThreads = 4;
    const int seconds = run_seconds();
    kiv_params_t stream = {{"type", "acc"}, {"module", "line-4"}, {"delay", "1"}};
    ASSERT_EQ(module->run_with("kiv", stream), 0);

    std::atomic<bool> done{false};
    std::atomic<int> calls{0}, unexpected{0};
    auto host = [&](unsigned seed) {
        std::mt19937 random(seed);
        // Weights: cheap calls often, the one-second ones (calibration, restarting the stream)
        // rarely, so that the run is mostly overlap and not waiting for sensor_lock.
        std::discrete_distribution<int> pick({200, 1, 200, 40, 40, 1});
        while (!done.load()) {
            Action action = static_cast<Action>(pick(random));
            int status = 0;
            bool ok = true;
            kiv_params_t params;
            switch (action) {
            case BOARD:
                params = gyro_board_test();
                status = reltest::within(30, "pcba", [&] { return module->run_with("pcba", params); });
                ok = status == 0 || status == -1;
                break;
            case CALIBRATE:
                params = {{"type", "lig"}, {"delay", "2"}};
                status = reltest::within(30, "calibration",
                                         [&] { return module->run_with("calibration", params); });
                ok = status == 0;
                break;
            case UNKNOWN:
                status = reltest::within(30, "unknown", [&] { return module->run_with("noise", params); });
                ok = status == -1;
                break;
            case STOP:
                status = reltest::within(30, "module_stop", [&] { return module->stop(); });
                ok = status == 0;
                break;
            case DEINIT:
                status = reltest::within(30, "module_deinit", [&] { return module->deinit(); });
                ok = status == 0;
                break;
            case RESTART:
                params = stream;
                status = reltest::within(30, "kiv", [&] { return module->run_with("kiv", params); });
                ok = status == 0;
                break;
            default:
                break;
            }
            calls++;
            if (!ok) {
                unexpected++;
                fprintf(stderr, "action %d returned %d\n", action, status);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) threads.emplace_back(host, 1234u + i);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    done = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(module->stop(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(calls.load(), 0);
    reltest::figure("concurrent_stream_threads", kThreads);
    reltest::figure("concurrent_stream_seconds", seconds);
    reltest::figure("concurrent_stream_calls", calls.load());
}

TEST_F(Concurrency, SeveralHostThreadsRunAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kCallsEach = 200;
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsEach; i++) {
                kiv_params_t params = gyro_board_test();
                bool board = (i + t) % 2 == 0;
                int status = module->run_with(board ? "pcba" : "", params);
                if (status != (board ? 0 : -1)) unexpected++;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(kiv_stub::counters().results, static_cast<uint64_t>(kThreads * kCallsEach / 2));
    reltest::figure("concurrent_run_threads", kThreads);
    reltest::figure("concurrent_run_calls", kThreads * kCallsEach);
}

}  // namespace
