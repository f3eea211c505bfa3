// Control side of the simulated sensors HAL (libsimdevice.so, loaded as HAL sensors.sim.so).
// A test or the host program describes the device as data, then the module meets it through
// hw_get_module, exactly as on a phone.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class SignalKind { Constant, Ramp, Replay };

struct Signal {
    SignalKind kind = SignalKind::Constant;
    std::array<float, 3> value{};  // Constant: the mean; Ramp: the first reading
    float noise = 0.0f;            // Constant: standard deviation of Gaussian noise per axis
    uint64_t seed = 0;             // Constant: picks another noise sequence; 0 is the usual one
    std::array<float, 3> step{};   // Ramp: added for every further reading
    std::vector<std::array<float, 3>> samples;  // Replay: played in order, then from the start
    // Replay, timed: one time per sample in nanoseconds, never decreasing. Sample i is then due
    // times_ns[i] - times_ns[0] after the sensor was switched on, whatever period the module
    // asked for, and every switch-on starts again from the first sample. At the end the replay
    // plays again, its times shifted by one pass: the last time less the first, and one mean
    // step more. Empty, of another length than samples, or all one time: the samples are paced
    // by the module's period, one a period, and carry on across switch-ons.
    std::vector<int64_t> times_ns;
};

struct SimSensor {
    std::string name;
    std::string vendor;
    int handle = 0;
    int type = 0;
    float max_range = 0.0f;
    float resolution = 0.0f;
    Signal signal;
    bool silent = false;  // switched on fine, but never reports
    // The sensor's advertised period range in microseconds (sensor_t minDelay, maxDelay); 0
    // gives none. setDelay clamps a period into the bounds given, as a real HAL does.
    int32_t min_delay_us = 0;
    int32_t max_delay_us = 0;
    // Another client of the HAL keeps it on (the platform's own, say): it reports from the
    // start, every 20 ms until a period is set, and a switch-off is accepted but does not stop it.
    bool kept_on = false;
    // Signals the sensor may switch to while it runs (a finger over the proximity sensor, a hand
    // over the light sensor): select_signal(handle, k) makes alternatives[k - 1] the signal, 0
    // its own again. An alternative's replay is paced by the period, whatever its times.
    std::vector<Signal> alternatives;
};

// The poll device the HAL opens. 0.1 is the legacy sensors_poll_device_t; from 1.0 on it is a
// sensors_poll_device_1 with batch, and from 1.3 also flush; 1.4 adds inject_sensor_data.
enum class HalVersion { V0_1, V1_0, V1_3, V1_4 };

struct Hal {
    HalVersion version = HalVersion::V1_4;  // as an Android 8 phone's HAL presents it
    bool set_delay = true;  // false: setDelay is null, periods come through batch only
    bool activate = true;   // false: activate is null (a fault)
    bool poll = true;       // false: poll is null (a fault)
    // What a phone's stream carries between the readings: after every N readings (0: never)
    // a flush-complete meta-data event, or an additional-info frame (begin, data, end) about
    // the sensor that read last.
    int meta_every = 0;
    int info_every = 0;
};

// "0.1", "1.0", "1.3", "1.4", and back; parse_hal_version is false for any other text.
const char *hal_version_text(HalVersion version);
bool parse_hal_version(const std::string &text, HalVersion *version);
// hw_device_t.version of the device: SENSORS_DEVICE_API_VERSION_0_1 ... _1_4.
uint32_t device_api_version(HalVersion version);

struct Faults {
    int open_error = 0;            // nonzero: open("poll") returns it
    bool open_no_device = false;   // open("poll") returns 0 and hands back a null device
    bool list_none = false;        // get_sensors_list returns its count and a null list
    bool list_count_set = false;   // get_sensors_list returns list_count instead of the count
    int list_count = 0;
    int activate_fail_handle = -1; // activate() of this handle returns -activate_errno
    int activate_errno = 0;
    int set_delay_error = 0;       // nonzero: setDelay returns it (the period is still taken)
    int poll_fail_times = 0;       // the first N polls return poll_fail_result and no event
    int poll_fail_result = 0;      // 0 or a negative error code
    int foreign_type = 0;          // nonzero: between real events, events of this type ...
    int foreign_every = 0;         // ... one after every N real events
};

struct ActivateCall {
    int handle;
    int enabled;
};

struct SetDelayCall {
    int handle;
    int64_t period_ns;
};

struct BatchCall {
    int handle;
    int flags;
    int64_t period_ns;
    int64_t max_report_latency_ns;
};

struct Counters {
    uint64_t opens;
    uint64_t list_calls;
    uint64_t activate_calls;
    uint64_t set_delay_calls;
    uint64_t poll_calls;
    uint64_t events;  // events delivered by poll, foreign, meta-data and others included
    uint64_t batch_calls;
    uint64_t flush_calls;
    uint64_t inject_calls;
};

// Replace the whole device: sensors, faults, switched-off state, counters and call records.
// Call it only while nothing polls the device. Only the current configuration is kept, and the
// one before it until the next configure, for a poller still finishing its round on it. So the
// sensor list a module was handed lasts until the second configure after it: a module that
// stays loaded across configures must bring up again (module_deinit, then a request) after each.
// The poll device's version and entries are those of the Hal of the configuration in force.
void configure(const std::vector<SimSensor> &sensors, const Faults &faults = {}, const Hal &hal = {});
void reset();  // configure({}, {}, {})

Counters counters();
// The first 4096 calls of each kind since the last configure, in order; the counters count all.
std::vector<ActivateCall> activate_calls();
std::vector<SetDelayCall> set_delay_calls();
std::vector<BatchCall> batch_calls();
bool is_enabled(int handle);
// The signal the sensor reads from its next reading on: 0 its own, k its alternatives[k - 1].
// False, and nothing changes, for a handle or a choice the device has not. Safe while polls run.
bool select_signal(int handle, int choice);
int64_t period_ns(int handle);  // as set by setDelay or batch; 0 before any call

}  // namespace sim
