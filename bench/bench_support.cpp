// Shared pieces of the benchmarks: loading the module, scripting the simulated device, the
// counting callback and the baseline stream.
#include "bench_support.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <hardware/hardware.h>
#include <hardware/sensors.h>
#include <kiv_stub.h>
#include <libkiv.h>

namespace bench {

// Drives the module and a module-free loop over the same simulated device, with both delivering
// readings to one counting callback. The first Module::get() loads and initializes the module,
// use_device() swaps the sensors under it, and start_stream() begins a stream. The callback adds
// to a process-wide total and, when a buffer is set, files each arrival in it, so only one
// measurement can use these at a time.
int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int64_t ms) {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // loop sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

namespace {

[[noreturn]] void die(const char *what, const char *detail) {
    fprintf(stderr, "kiv bench: %s: %s\n", what, detail != nullptr ? detail : "");
    exit(2);
}

std::atomic<uint64_t> results{0};
std::atomic<Arrival *> arrival_buffer{nullptr};
std::atomic<uint64_t> arrival_capacity{0};
std::atomic<uint64_t> arrival_next{0};

}  // namespace

Module &Module::get() {
    static Module *module = new Module;  // never unloaded: a worker may still be ending
    return *module;
}

Module::Module() {
    if (dlopen(KIV_CALIB_PATH, RTLD_NOW | RTLD_GLOBAL) == nullptr) die("preload", dlerror());
    kiv_stub::set_recording(false);
    void *handle = dlopen(KIV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) die(KIV_MODULE_PATH, dlerror());
    kiv_ = static_cast<kiv_module_t *>(dlsym(handle, "KIV"));
    if (kiv_ == nullptr) die("dlsym KIV", dlerror());
    // Set before module_init, so a result printed from then on is already counted.
    kiv_->print_callback = counting_callback;
    kiv_params_t none;
    if (kiv_->methods->module_init(kiv_, none) != 0) die("module_init", "failed");
}

int Module::run(const char *subcmd, kiv_params_t &params) const {
    return kiv_->methods->module_run(kiv_, subcmd, params);
}
int Module::deinit() const { return kiv_->methods->module_deinit(kiv_); }
int Module::stop() const { return kiv_->methods->module_stop(kiv_); }

void Module::bring_up() const {
    kiv_params_t none;
    deinit();
    run("bench-unknown", none);
}

sim::SimSensor magnetometer(bool ramp) {
    sim::SimSensor sim_sensor;
    sim_sensor.name = "AK09918 Magnetometer";
    sim_sensor.vendor = "Vorn";
    sim_sensor.handle = kMagHandle;
    sim_sensor.type = kMagType;
    sim_sensor.max_range = 4900.0f;
    sim_sensor.resolution = 0.15f;
    if (ramp) {
        sim_sensor.signal.kind = sim::SignalKind::Ramp;
        // x starts at 0 and grows by 1 per reading while y and z stay fixed, so the reading's
        // number can be recovered from its text.
        sim_sensor.signal.value = {0.0f, -5.0f, -40.0f};
        sim_sensor.signal.step = {1.0f, 0.0f, 0.0f};
    } else {
        sim_sensor.signal.value = {20.0f, -5.0f, -40.0f};
    }
    return sim_sensor;
}

std::vector<sim::SimSensor> sensor_list(int count, bool ramp) {
    std::vector<sim::SimSensor> list;
    // Adds count - 1 gyroscopes: a count of 4 gives handles 100, 101 and 102, then the
    // magnetometer. A count of 1 or less gives the magnetometer alone.
    for (int i = 0; i + 1 < count; i++) {
        sim::SimSensor gyro;
        gyro.name = "BMI160 Gyroscope " + std::to_string(i);
        gyro.vendor = "Vorn";
        gyro.handle = 100 + i;
        gyro.type = 4;
        gyro.max_range = 35.0f;
        gyro.resolution = 0.001f;
        list.push_back(gyro);
    }
    list.push_back(magnetometer(ramp));
    return list;
}

void use_device(const std::vector<sim::SimSensor> &sensors) {
    Module &module = Module::get();
    module.stop();  // nothing may poll while the device is replaced
    // Must come before bring_up(), which makes the module read the new sensors.
    sim::configure(sensors);
    module.bring_up();
}

std::atomic<uint64_t> &result_count() { return results; }

void record_arrivals(Arrival *buffer, uint64_t capacity) {
    // The buffer is withdrawn first and published last, so a callback that sees the new pointer
    // also sees the reset index and the new capacity. The caller keeps ownership and must keep the
    // buffer alive while results can arrive.
    arrival_buffer.store(nullptr);
    arrival_next.store(0);
    arrival_capacity.store(buffer != nullptr ? capacity : 0);
    arrival_buffer.store(buffer);
}

uint64_t arrivals_recorded() {
    uint64_t n = arrival_next.load();
    uint64_t cap = arrival_capacity.load();
    // arrival_next also counts arrivals that found the buffer full: with 1000 slots and 1003
    // arrivals the answer is 1000.
    return n < cap ? n : cap;
}

int counting_callback(const char *, const char *, const char *result, int length, int) {
    // Taken before anything else, so the bookkeeping below does not add to the measured latency.
    int64_t at = now_ns();
    results.fetch_add(1, std::memory_order_relaxed);
    Arrival *buffer = arrival_buffer.load(std::memory_order_acquire);
    if (buffer != nullptr) {
        // The atomic increment gives each call a slot of its own; an index past the capacity is
        // dropped, though results has still counted it.
        uint64_t i = arrival_next.fetch_add(1, std::memory_order_relaxed);
        if (i < arrival_capacity.load(std::memory_order_relaxed)) {
            buffer[i].at_ns = at;
            size_t n = length > 0 ? static_cast<size_t>(length) : 0;
            // Leaves room for the terminator: of a 60-byte text, the 24-byte head keeps 23 bytes.
            // The x line comes early enough for its value to be parsed from them.
            if (n > sizeof buffer[i].head - 1) n = sizeof buffer[i].head - 1;
            memcpy(buffer[i].head, result, n);
            buffer[i].head[n] = '\0';
        }
    }
    return 0;
}

int start_stream(int delay_ms) {
    kiv_params_t params = {{"type", "mag"}, {"module", "bench"}, {"delay", std::to_string(delay_ms)}};
    return Module::get().run("kiv", params);
}

// ---- baseline -----------------------------------------------------------------------------

namespace {

sensors_poll_device_t *open_device() {
    // Opened on first use and shared by all baseline calls; it is never closed.
    static sensors_poll_device_t *device = [] {
        const hw_module_t *module = nullptr;
        if (hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module) != 0) die("hw_get_module", "failed");
        hw_device_t *opened = nullptr;
        if (module->methods->open(module, SENSORS_HARDWARE_POLL, &opened) != 0) die("open", "poll");
        // Valid because the hw_device_t is the first member of sensors_poll_device_t.
        return reinterpret_cast<sensors_poll_device_t *>(opened);
    }();
    return device;
}

const char kBaselineName[] = "bench";

}  // namespace

bool baseline_reading(kiv_module_t *descriptor) {
    sensors_poll_device_t *dev = open_device();
    sensors_event_t event;
    // Asks for one event at a time, so each reading pays for its own poll. A failed poll or
    // another sensor's event returns false without reaching the callback.
    if (dev->poll(dev, &event, 1) < 1 || event.type != kMagType) return false;
    char text[256];
    double x = event.data[0], y = event.data[1], z = event.data[2];
    snprintf(text, sizeof text, "%s\nx = %5.5f\ny = %5.5f\nz = %5.5f\n", "Mag", x, y, z);
    kiv_log_print(3, __LINE__, "bench/baseline", "print_event",
                  "VORN SENSOR: from sensor(%s) received data: x=%5.5f, y=%5.5f, z=%5.5f", "Mag", x,
                  y, z);
    descriptor->print_callback(kBaselineName, "kiv", text, static_cast<int>(strlen(text)), 2);
    return true;
}

void baseline_sensor(bool on, int64_t period_ns) {
    sensors_poll_device_t *dev = open_device();
    // The period is set before activation, so the first event already follows it. Switching off
    // ignores period_ns.
    if (on) dev->setDelay(dev, kMagHandle, period_ns);
    dev->activate(dev, kMagHandle, on ? 1 : 0);
}

BaselineStream::BaselineStream(int64_t period_ns) {
    baseline_sensor(true, period_ns);
    // Read after activation, so it is no earlier than the moment the sensor came on; the latency
    // analysis uses it as an upper bound for the start.
    on_at_ = now_ns();
    kiv_module_t *descriptor = Module::get().kiv();
    // The thread holds this, so the object must stay in place until stop() has joined it.
    thread_ = std::thread([this, descriptor] {
        while (!stopping_.load(std::memory_order_relaxed)) baseline_reading(descriptor);
    });
}

BaselineStream::~BaselineStream() { stop(); }

void BaselineStream::stop() {
    // Makes a second call, such as the destructor's after an explicit stop(), do nothing.
    if (!thread_.joinable()) return;
    stopping_.store(true);
    thread_.join();
    // Only after the join: the thread may be waiting in poll, and it needs the sensor still on to
    // get an event, return and see the flag.
    baseline_sensor(false);
}

}  // namespace bench
