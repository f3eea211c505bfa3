// The simulated sensors device's control side: configurations, the module's open and list, the
// poll device's activate and setDelay, and the sim:: API that tests and the host program use.
#include <sim_device.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "sim_hal.h"
#include "sim_state.h"

namespace sim {
namespace state {

std::atomic<Device *> current{nullptr};
int wake_fd = -1;

}  // namespace state

namespace {

using state::Device;
using state::Slot;
using state::current;
using state::now_ns;
using state::timing_period;

constexpr uint32_t kDeviceVersion = 1;  // poll device API 0.1

struct Control {
    std::mutex mutex;
    // Guarded by mutex. The published configuration and the one it replaced; older ones are
    // freed, so a long run of configures holds no more than two.
    std::unique_ptr<Device> published;
    std::unique_ptr<Device> retired;
    // Guarded by mutex: the first kMaxCallRecords calls of each kind since the last configure
    // (the counters count them all), so a host that soaks the device for days stays bounded.
    std::vector<ActivateCall> activates;
    std::vector<SetDelayCall> delays;
};

constexpr size_t kMaxCallRecords = 4096;

// Never destroyed: a poller may outlive the static destructors at exit.
Control &control() {
    static Control *c = new Control;
    return *c;
}

sensors_poll_device_t poll_device{};

void wake_pollers() {
    uint64_t one = 1;
    if (write(state::wake_fd, &one, sizeof one) < 0) {
        // Full or missing: waiters still look again within a few milliseconds.
    }
}

int index_of(const Device &d, int handle) {
    for (size_t i = 0; i < d.sensors.size(); ++i) {
        if (d.sensors[i].handle == handle) return static_cast<int>(i);
    }
    return -1;
}

int device_activate(sensors_poll_device_t *, int handle, int enabled) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->activate_calls.fetch_add(1);
    if (c.activates.size() < kMaxCallRecords) c.activates.push_back({handle, enabled});
    int i = index_of(*d, handle);
    if (i < 0) return -EINVAL;
    if (handle == d->faults.activate_fail_handle && d->faults.activate_errno != 0) {
        return -d->faults.activate_errno;
    }
    Slot &slot = d->slots[i];
    bool on = enabled != 0;
    if (on && !slot.enabled.load()) {
        int64_t now = now_ns();
        if (slot.replay_pass_ns > 0) {
            // A timed replay starts again from its first sample, at its own time.
            slot.replay_first.store(slot.emitted.load());
            slot.replay_start_ns.store(now);
            slot.next_due.store(now);
        } else {
            slot.next_due.store(now + timing_period(slot.period_ns.load()));
        }
    }
    slot.enabled.store(on, std::memory_order_release);
    wake_pollers();
    return 0;
}

constexpr int64_t kNsPerUs = 1000;

// A period clamped into the range the sensor advertises, as a real HAL does.
int64_t clamped_period(const SimSensor &sensor, int64_t period_ns) {
    if (sensor.max_delay_us > 0 && period_ns > sensor.max_delay_us * kNsPerUs) {
        period_ns = sensor.max_delay_us * kNsPerUs;
    }
    if (sensor.min_delay_us > 0 && period_ns < sensor.min_delay_us * kNsPerUs) {
        period_ns = sensor.min_delay_us * kNsPerUs;
    }
    return period_ns;
}

int device_set_delay(sensors_poll_device_t *, int handle, int64_t requested_ns) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->set_delay_calls.fetch_add(1);
    if (c.delays.size() < kMaxCallRecords) c.delays.push_back({handle, requested_ns});
    int i = index_of(*d, handle);
    if (i >= 0) {
        int64_t period_ns = clamped_period(d->sensors[i], requested_ns);
        Slot &slot = d->slots[i];
        slot.period_ns.store(period_ns);
        if (slot.enabled.load()) {
            // A faster rate takes effect now, not only after the reading already scheduled.
            int64_t sooner = now_ns() + timing_period(period_ns);
            int64_t due = slot.next_due.load();
            while (sooner < due && !slot.next_due.compare_exchange_weak(due, sooner)) {
            }
        }
        wake_pollers();
    }
    if (d->faults.set_delay_error != 0) return d->faults.set_delay_error;
    return i < 0 ? -EINVAL : 0;
}

// The length of one pass of a timed replay, 0 when the signal is not one (Signal::times_ns):
// from its first time to its last, and one mean step more.
int64_t replay_pass(const Signal &signal) {
    const std::vector<int64_t> &t = signal.times_ns;
    if (signal.kind != SignalKind::Replay || t.empty() || t.size() != signal.samples.size() ||
        t.back() <= t.front())
        return 0;
    int64_t span = t.back() - t.front();
    return span + span / static_cast<int64_t>(t.size() - 1);
}

int device_close(hw_device_t *) { return 0; }  // one device for the process; nothing to free

struct Startup {
    Startup() {
        state::wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        poll_device.common.tag = HARDWARE_DEVICE_TAG;
        poll_device.common.version = kDeviceVersion;
        poll_device.common.close = device_close;
        poll_device.activate = device_activate;
        poll_device.setDelay = device_set_delay;
        poll_device.poll = state::poll;
        reset();
    }
} startup;

}  // namespace

namespace hal {

int open(const hw_module_t *module, const char *id, hw_device_t **device) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->opens.fetch_add(1);
    if (d->faults.open_error != 0) return d->faults.open_error;
    if (d->faults.open_no_device) {
        if (device != nullptr) *device = nullptr;
        return 0;
    }
    if (id == nullptr || device == nullptr || std::strcmp(id, SENSORS_HARDWARE_POLL) != 0) {
        return -EINVAL;
    }
    poll_device.common.module = const_cast<hw_module_t *>(module);
    *device = &poll_device.common;
    return 0;
}

int get_sensors_list(sensors_module_t *, const sensor_t **list) {
    Device *d = current.load(std::memory_order_acquire);
    d->list_calls.fetch_add(1);
    if (list != nullptr) *list = d->faults.list_none ? nullptr : d->list.data();
    return d->faults.list_count_set ? d->faults.list_count : static_cast<int>(d->sensors.size());
}

}  // namespace hal

void configure(const std::vector<SimSensor> &sensors, const Faults &faults) {
    auto d = std::make_unique<Device>();
    d->sensors = sensors;
    d->faults = faults;
    d->poll_faults_left.store(std::max(0, faults.poll_fail_times));
    d->slots.reset(new Slot[sensors.size()]);
    for (size_t i = 0; i < sensors.size(); ++i) d->slots[i].replay_pass_ns = replay_pass(sensors[i].signal);

    // A claimed count beyond the real list reads blank entries rather than past the array.
    size_t entries = std::max<size_t>(d->sensors.size(), 1);
    if (faults.list_count_set && faults.list_count > 0) {
        entries = std::max(entries, static_cast<size_t>(faults.list_count));
    }
    sensor_t blank{};
    blank.name = "";
    blank.vendor = "";
    blank.handle = -1;
    d->list.assign(entries, blank);
    for (size_t i = 0; i < d->sensors.size(); ++i) {
        const SimSensor &sensor = d->sensors[i];
        sensor_t &s = d->list[i];
        s.name = sensor.name.c_str();
        s.vendor = sensor.vendor.c_str();
        s.version = 1;
        s.handle = sensor.handle;
        s.type = sensor.type;
        s.maxRange = sensor.max_range;
        s.resolution = sensor.resolution;
        s.minDelay = sensor.min_delay_us;
        s.maxDelay = sensor.max_delay_us;
    }

    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    current.store(d.get(), std::memory_order_release);
    c.retired = std::move(c.published);  // frees the one retired before
    c.published = std::move(d);
    c.activates.clear();
    c.delays.clear();
    wake_pollers();
}

void reset() { configure({}, {}); }

Counters counters() {
    const Device *d = current.load(std::memory_order_acquire);
    return Counters{d->opens.load(),           d->list_calls.load(), d->activate_calls.load(),
                    d->set_delay_calls.load(), d->poll_calls.load(), d->events.load()};
}

std::vector<ActivateCall> activate_calls() {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.activates;
}

std::vector<SetDelayCall> set_delay_calls() {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.delays;
}

bool is_enabled(int handle) {
    const Device *d = current.load(std::memory_order_acquire);
    int i = index_of(*d, handle);
    return i >= 0 && d->slots[i].enabled.load();
}

int64_t period_ns(int handle) {
    const Device *d = current.load(std::memory_order_acquire);
    int i = index_of(*d, handle);
    return i < 0 ? 0 : d->slots[i].period_ns.load();
}

}  // namespace sim
