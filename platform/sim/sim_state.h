// The simulated device's state, shared by its control side (sim_device.cpp) and the poll path
// (sim_poll.cpp), which runs on threads that may be killed at any instruction.
#pragma once

#include <hardware/sensors.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <sim_device.h>

namespace sim::state {

constexpr int64_t kNsPerSec = 1000000000;

static_assert(std::atomic<int64_t>::is_always_lock_free, "poll needs lock-free 64-bit atomics");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "poll needs lock-free 64-bit atomics");

struct Slot {
    std::atomic<bool> enabled{false};
    std::atomic<int64_t> period_ns{0};  // as setDelay gave it, a negative one included
    std::atomic<int64_t> next_due{0};   // CLOCK_MONOTONIC time of the next reading
    std::atomic<uint64_t> emitted{0};   // readings delivered: the index into the signal
    std::atomic<int> signal{0};         // 0: the sensor's own signal; k: its alternatives[k - 1]

    // A timed replay (see Signal::times_ns): the length of one pass, fixed before the device is
    // published; 0 for every other signal.
    int64_t replay_pass_ns = 0;
    // When it was switched on (moved later by a poller that fell far behind) and `emitted`
    // then: reading `emitted - replay_first` of the replay is due at replay_start_ns plus its
    // time. next_due stays a hint for the pollers' choice, never later than that.
    std::atomic<int64_t> replay_start_ns{0};
    std::atomic<uint64_t> replay_first{0};

    // Batching (batch with a latency above 0): readings wait in the FIFO until next_flush, then
    // all of those due by then (burst_until) go out together.
    std::atomic<int64_t> latency_ns{0};
    std::atomic<int64_t> next_flush{0};
    std::atomic<int64_t> burst_until{0};
    // flush(): a flush-complete event is owed once the readings due by flush_at are out.
    std::atomic<uint32_t> flushes_owed{0};
    std::atomic<int64_t> flush_at{0};
};

// Events handed to inject_sensor_data, delivered by poll. One producer at a time (inject holds
// the control lock), any number of pollers: each cell's sequence says whose turn it is.
constexpr uint64_t kInjectSlots = 16;
struct InjectCell {
    std::atomic<uint64_t> seq{0};
    sensors_event_t event{};
};

// One configuration. Everything but the atomics is fixed before it is published in `current`;
// a later configure retires it and the one after that frees it, so a poller that loaded it
// just before a configure may finish its round on it.
struct Device {
    std::vector<SimSensor> sensors;
    std::vector<sensor_t> list;     // names point into sensors; never empty, so data() is not null
    std::unique_ptr<Slot[]> slots;  // one per sensor
    Faults faults;
    std::atomic<int> poll_faults_left{0};
    Hal hal;
    std::atomic<uint64_t> real_events{0};
    std::atomic<uint64_t> foreign_events{0};
    std::atomic<uint64_t> meta_events{0};  // sent for hal.meta_every
    std::atomic<uint64_t> info_events{0};  // sent for hal.info_every, three a frame
    std::atomic<int> last_handle{0};       // of the last reading
    std::atomic<uint32_t> flushes_owed{0}; // the slots' flushes_owed together: 0 spares the scan
    std::atomic<unsigned> operation_mode{0};
    InjectCell injected[kInjectSlots];
    std::atomic<uint64_t> inject_head{0};  // next cell a poller takes
    uint64_t inject_tail = 0;              // next cell inject fills; guarded by the control lock

    std::atomic<uint64_t> opens{0};
    std::atomic<uint64_t> list_calls{0};
    std::atomic<uint64_t> activate_calls{0};
    std::atomic<uint64_t> set_delay_calls{0};
    std::atomic<uint64_t> poll_calls{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> batch_calls{0};
    std::atomic<uint64_t> flush_calls{0};
    std::atomic<uint64_t> inject_calls{0};
};

extern std::atomic<Device *> current;
extern int wake_fd;  // eventfd that activate, setDelay and configure write to wake pollers

inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

inline int64_t timing_period(int64_t period_ns) { return period_ns < 0 ? 0 : period_ns; }

// sensors_poll_device_t::poll.
int poll(sensors_poll_device_t *dev, sensors_event_t *data, int count);

// Fills an event record's header; the rest zero.
void clear_event(sensors_event_t *event, int handle, int type, int64_t timestamp);

}  // namespace sim::state
