// Test harness: loads kiv_sensor.so as the factory host does (dlopen, dlsym "KIV"), against the
// simulated sensors HAL, and reads back what the module logged and reported.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hw_stub.h>
#include <kiv_module.h>
#include <kiv_stub.h>
#include <sim_device.h>

#include <array>
#include <string>
#include <vector>

namespace kivtest {

// The module, freshly loaded: its module-wide state is as after load.
class LoadedModule {
public:
    LoadedModule();
    ~LoadedModule();
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;

    kiv_module_t *kiv() const { return kiv_; }
    int init();
    int deinit();
    int run(const char *subcmd, kiv_params_t params = {});
    int run_with(const char *subcmd, kiv_params_t &params);
    int stop();
    void unload();  // dlclose now
    bool loaded() const { return handle_ != nullptr; }
    bool print_callback_was_null() const { return callback_was_null_; }

private:
    void *handle_ = nullptr;
    kiv_module_t *kiv_ = nullptr;
    bool callback_was_null_ = false;
};

// One sensor of a test device: a constant reading.
sim::SimSensor sensor(const std::string &name, int handle, int type, float x = 0, float y = 0,
                       float z = 0);
// Replays the readings in order (then from the start).
sim::SimSensor replaying(const std::string &name, int handle, int type,
                          std::vector<std::array<float, 3>> samples);

// Accelerometer (handle 1: 0.1, -0.2, 9.81), gyroscope (2), magnetometer (3), light (4: 123.5),
// proximity (5: 5.0), pressure (6: 101.5), hall (7: 1.0).
std::vector<sim::SimSensor> small_phone();

// The bring-up lines of small_phone(), as "L<level> <step>: <text>", without the lines of the
// calibration library's load (none when the sample library is there).
std::vector<std::string> bring_up_lines();

// The board test of small_phone()'s accelerometer with these limits ("module" line-7, "delay"
// 0) passes at once: every line it logs, bring-up first, and its result text.
kiv_params_t accel_limits();
std::vector<std::string> accel_board_test_lines();
std::string accel_board_test_text();

// Log lines as "L<level> <step>: <text>".
std::vector<std::string> log();
// Only the texts of the lines of one step.
std::vector<std::string> log_of(const std::string &step);
std::vector<kiv_stub::Result> results();
bool has_line(const std::string &line);
int count_lines(const std::string &line);
std::string dump_log();  // for failure messages

// Threads of this process now.
int thread_count();

// Waits (up to a generous limit) until pred() holds; returns whether it did.
template <typename Pred>
bool eventually(Pred pred, int limit_ms = 10000);

// Fresh device, fresh recording, freshly loaded module for every test.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Replace the device (before the first module_run of a test); the poll device of the run
    // (test_hal()) unless a test gives its own.
    void device(const std::vector<sim::SimSensor> &sensors, const sim::Faults &faults = {});
    void device(const std::vector<sim::SimSensor> &sensors, const sim::Faults &faults,
                const sim::Hal &hal);

    LoadedModule *module = nullptr;
    int threads_at_start = 0;
};

// The sample calibration library's controls, found in the preloaded library (tests must not
// link it: in some runs no calibration library may be loaded at all).
void calib_set_outcome(int type, int result);
void calib_set_methods_null(bool null_methods);
void calib_reset();
int calib_call_count();
std::array<unsigned char, 32> calib_last_params();
int calib_last_sensor_handle();

// Which calibration library this process was started with: "good", "nosym" or "none".
std::string calibration_variant();

// The poll device this process tests against: the version KIV_TEST_HAL names ("0.1" for the
// legacy device), the Android 8 phone's 1.4 device when it names none.
sim::Hal test_hal();

}  // namespace kivtest

#include <chrono>
#include <thread>

template <typename Pred>
bool kivtest::eventually(Pred pred, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
