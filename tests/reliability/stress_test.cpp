// Many requests and many stream cycles in one process: threads and descriptors must come back
// to where they were, and (under AddressSanitizer) nothing may leak by the end.
#include <chrono>
#include <thread>

#include "harness.h"
#include "reliability.h"

using kivtest::dump_log;
using kivtest::eventually;
using kivtest::ModuleTest;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string rounded(double seconds) { return std::to_string(static_cast<long long>(seconds + 0.5)); }

kiv_params_t gyro_board_test() {
    return {{"type", "gyr"},       {"module", "line-2"},  {"delay", "0"},
            {"x_min_limit", "-1"}, {"x_max_limit", "1"},  {"y_min_limit", "-1"},
            {"y_max_limit", "1"},  {"z_min_limit", "-1"}, {"z_max_limit", "1"}};
}

class Stress : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        kiv_stub::set_recording(false);  // counters only: the records would grow for ever
    }
    void TearDown() override {
        kiv_stub::set_recording(true);
        ModuleTest::TearDown();
    }
};

TEST_F(Stress, TenThousandCheapRequestsLeaveNoThreadOrDescriptor) {
    constexpr int kCalls = 10000;
    kiv_params_t warm = gyro_board_test();
    ASSERT_EQ(module->run_with("pcba", warm), 0);  // the bring-up opens what it keeps
    int threads = kivtest::thread_count();
    int fds = reltest::fd_count();
    auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < kCalls; i++) {
        kiv_params_t params = gyro_board_test();
        bool board = i % 2 == 0;
        int status = module->run_with(board ? "pcba" : "no-such-test", params);
        failures += status != (board ? 0 : -1);
    }
    double took = seconds_since(start);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(kiv_stub::counters().results, kCalls / 2 + 1u);
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads; }))
        << kivtest::thread_count() - threads << " threads more";
    EXPECT_EQ(reltest::fd_count(), fds);
    reltest::figure("stress_calls", kCalls);
    reltest::figure("stress_calls_seconds", rounded(took));
}

// About five minutes by design (every start waits a second): its own ctest entry.
TEST_F(Stress, ThreeHundredStreamCyclesLeaveNoThreadOrDescriptor) {
    constexpr int kCycles = 300;
    kiv_params_t params = {{"type", "gyr"}, {"module", "line-2"}, {"delay", "0"}};
    ASSERT_EQ(module->run_with("kiv", params), 0);
    ASSERT_EQ(module->stop(), 0);
    int threads = kivtest::thread_count();
    int fds = reltest::fd_count();
    auto start = std::chrono::steady_clock::now();
    int failures = 0;
    for (int i = 0; i < kCycles; i++) {
        uint64_t before = kiv_stub::counters().results;
        failures += module->run_with("kiv", params) != 0;
        failures += !eventually([&] { return kiv_stub::counters().results > before; });
        failures += module->stop() != 0;
    }
    double took = seconds_since(start);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(kiv_stub::kill_thread_ids().size(), static_cast<size_t>(kCycles + 1));
    EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads; }));
    EXPECT_EQ(reltest::fd_count(), fds);
    reltest::figure("stream_cycles", kCycles);
    reltest::figure("stream_cycles_seconds", rounded(took));
}

// Its own process too: unloading ends the worker while the loader's lock is held.
TEST_F(Stress, UnloadDuringStreamThenLoadAndStreamAgain) {
    module->unload();  // only the last dlclose unloads: this test holds the only reference
    int fds = reltest::fd_count();
    for (int round = 0; round < 3; round++) {
        kivtest::LoadedModule again;
        ASSERT_TRUE(again.loaded());
        uint64_t before = kiv_stub::counters().results;
        ASSERT_EQ(again.run("kiv", {{"type", "gyr"}, {"delay", "0"}}), 0);
        ASSERT_TRUE(eventually([&] { return kiv_stub::counters().results > before + 50; }));
        reltest::within(10, "dlclose during a stream", [&] { again.unload(); return 0; });
        EXPECT_TRUE(eventually([&] { return kivtest::thread_count() <= threads_at_start; }));
        uint64_t after = kiv_stub::counters().results;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(kiv_stub::counters().results, after) << "texts after the unload";
    }
    EXPECT_EQ(reltest::fd_count(), fds);
}

}  // namespace
