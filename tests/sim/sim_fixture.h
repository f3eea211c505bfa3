// Brings the simulated sensors HAL up the way the module does (hw_get_module, open "poll",
// get_sensors_list), after scripting it through the sim:: control API.
#pragma once

#include <gtest/gtest.h>
#include <hardware/sensors.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sim_device.h>

namespace simtest {

constexpr int64_t kMs = 1000 * 1000;

inline int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 * kMs + ts.tv_nsec;
}

inline sim::SimSensor Sensor(int handle, int type, sim::Signal signal = {}) {
    sim::SimSensor s;
    s.name = "sim sensor " + std::to_string(handle);
    s.vendor = "kiv";
    s.handle = handle;
    s.type = type;
    s.max_range = 40.0f;
    s.resolution = 0.01f;
    s.signal = std::move(signal);
    return s;
}

inline sim::SimSensor Silent(int handle, int type) {
    sim::SimSensor s = Sensor(handle, type);
    s.silent = true;
    return s;
}

// Each reading n of a ramp with step 1 carries n, so a test can tell which reading it got.
inline sim::Signal Counting() {
    sim::Signal g;
    g.kind = sim::SignalKind::Ramp;
    g.step = {1.0f, 1.0f, 1.0f};
    return g;
}

// As the module finds it: libhardware.so loads hw/sensors.sim.so beside itself.
inline const sensors_module_t *LoadHal() {
    const hw_module_t *module = nullptr;
    if (hw_get_module(SENSORS_HARDWARE_MODULE_ID, &module) != 0) return nullptr;
    return reinterpret_cast<const sensors_module_t *>(module);
}

class SimHal : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }

    void Build(const std::vector<sim::SimSensor> &sensors, const sim::Faults &faults = {},
               const sim::Hal &hal = {}) {
        sim::configure(sensors, faults, hal);
        module_ = LoadHal();
        ASSERT_NE(nullptr, module_) << "hw_get_module(\"sensors\") failed";
        hw_device_t *device = nullptr;
        ASSERT_EQ(0,
                  module_->common.methods->open(&module_->common, SENSORS_HARDWARE_POLL, &device));
        dev_ = reinterpret_cast<sensors_poll_device_t *>(device);
        dev1_ = hal.version == sim::HalVersion::V0_1 ? nullptr
                                                     : reinterpret_cast<sensors_poll_device_1_t *>(device);
        count_ = module_->get_sensors_list(const_cast<sensors_module_t *>(module_), &list_);
    }

    // Returns the activation time: no reading of this sensor is due before it plus the period.
    int64_t Start(int handle, int64_t period_ns) {
        EXPECT_EQ(0, dev_->setDelay(dev_, handle, period_ns));
        int64_t before = NowNs();
        EXPECT_EQ(0, dev_->activate(dev_, handle, 1));
        return before;
    }

    sensors_event_t Next() {
        sensors_event_t e{};
        EXPECT_EQ(1, dev_->poll(dev_, &e, 1));
        return e;
    }

    const sensors_module_t *module_ = nullptr;
    sensors_poll_device_t *dev_ = nullptr;
    sensors_poll_device_1_t *dev1_ = nullptr;  // null for the legacy device
    const sensor_t *list_ = nullptr;
    int count_ = 0;
};

}  // namespace simtest
