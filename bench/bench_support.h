// What the benchmarks share: the module loaded as the host loads it, simulated devices, a
// counting print callback, and the host-and-device-only loop that streaming is compared with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <kiv_module.h>
#include <sim_device.h>

namespace bench {

constexpr int kMagType = 2;  // not calibrated: a "kiv" start costs only its fixed 1 s pause
constexpr int kMagHandle = 3;

int64_t now_ns();
void sleep_ms(int64_t ms);

// kiv_sensor.so, dlopened once for the whole process; the calibration library is preloaded as
// a phone's system path would provide it, and the stand-in's recording is off.
class Module {
public:
    static Module &get();
    kiv_module_t *kiv() const { return kiv_; }
    int run(const char *subcmd, kiv_params_t &params) const;
    int deinit() const;
    int stop() const;
    // module_deinit, then a bring-up through an unknown sub-command.
    void bring_up() const;

private:
    Module();
    kiv_module_t *kiv_ = nullptr;
};

// One magnetometer; Ramp makes reading n carry x = n, Constant gives the usual text.
sim::SimSensor magnetometer(bool ramp);
// count sensors; the magnetometer is the last, every other one a gyroscope.
std::vector<sim::SimSensor> sensor_list(int count, bool ramp = false);
// Replace the device and make the module meet it at its next bring-up.
void use_device(const std::vector<sim::SimSensor> &sensors);

// The print callback the benchmarks install: counts, and optionally records when each result
// arrived and its first bytes into a buffer sized beforehand. Plain atomics only: it runs on
// the worker, which may be killed at any instruction.
struct Arrival {
    int64_t at_ns;
    char head[24];
};
std::atomic<uint64_t> &result_count();
void record_arrivals(Arrival *buffer, uint64_t capacity);  // null: count only
uint64_t arrivals_recorded();
int counting_callback(const char *module, const char *subcmd, const char *result, int length,
                      int type);

// Starts "kiv" on the magnetometer at the delay; returns once the worker runs.
int start_stream(int delay_ms);

// What any host and device pair must do per reading anyway, without the module: poll the same
// simulated device through libhardware, format the same text and log line, call the callback.
// Runs on a thread of its own, like the worker, until stop().
class BaselineStream {
public:
    explicit BaselineStream(int64_t period_ns);
    ~BaselineStream();
    void stop();
    int64_t on_at() const { return on_at_; }  // just after the sensor was switched on

private:
    int64_t on_at_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Switches the magnetometer on (at the period) or off through the device, as a host would.
void baseline_sensor(bool on, int64_t period_ns = 0);
// One reading of the baseline on the calling thread (for instruction counts).
bool baseline_reading(kiv_module_t *descriptor);

}  // namespace bench
