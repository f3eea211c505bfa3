// The simulated sensors device's control side: configurations, the module's open, list and
// operation mode, the poll device's activate, setDelay, batch, flush and inject_sensor_data,
// and the sim:: API that tests and the host program use.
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

// The platform's operation modes (set_operation_mode).
constexpr unsigned kNormalMode = 0;
constexpr unsigned kDataInjectionMode = 1;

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
    std::vector<BatchCall> batches;
};

constexpr size_t kMaxCallRecords = 4096;

// Never destroyed: a poller may outlive the static destructors at exit.
Control &control() {
    static Control *c = new Control;
    return *c;
}

// The two records a module may be handed: the legacy device (0.1) and the version-1 device.
// configure fills in the entries its Hal asks for.
sensors_poll_device_t legacy_device{};
sensors_poll_device_1_t device_1{};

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
    if (!on && d->sensors[i].kept_on) return 0;  // another client still wants it
    if (on && !slot.enabled.load()) {
        int64_t now = now_ns();
        slot.next_flush.store(now + slot.latency_ns.load());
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
// The rate another client keeps a kept_on sensor at, until the module sets one.
constexpr int64_t kKeptOnPeriodNs = 20 * 1000 * kNsPerUs;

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

// Sensor i samples at the period, clamped as a real HAL does. Caller holds the control lock.
void take_period(Device *d, int i, int64_t requested_ns) {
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

int device_set_delay(sensors_poll_device_t *, int handle, int64_t requested_ns) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->set_delay_calls.fetch_add(1);
    if (c.delays.size() < kMaxCallRecords) c.delays.push_back({handle, requested_ns});
    int i = index_of(*d, handle);
    if (i >= 0) take_period(d, i, requested_ns);
    if (d->faults.set_delay_error != 0) return d->faults.set_delay_error;
    return i < 0 ? -EINVAL : 0;
}

// The period as setDelay takes it; a latency above 0 holds readings back in the FIFO for up to
// that long, to hand them over in one burst.
int device_batch(sensors_poll_device_1_t *, int handle, int flags, int64_t requested_ns,
                 int64_t latency_ns) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->batch_calls.fetch_add(1);
    if (c.batches.size() < kMaxCallRecords) c.batches.push_back({handle, flags, requested_ns, latency_ns});
    int i = index_of(*d, handle);
    if (i < 0 || requested_ns < 0 || latency_ns < 0) return -EINVAL;
    Slot &slot = d->slots[i];
    int64_t before = slot.latency_ns.exchange(latency_ns);
    if (latency_ns != before) slot.next_flush.store(now_ns() + latency_ns);
    take_period(d, i, requested_ns);
    return 0;
}

// What the FIFO holds goes out now, then a flush-complete meta-data event.
int device_flush(sensors_poll_device_1_t *, int handle) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->flush_calls.fetch_add(1);
    int i = index_of(*d, handle);
    if (i < 0) return -EINVAL;
    Slot &slot = d->slots[i];
    int64_t now = now_ns();
    int64_t until = slot.burst_until.load();
    while (until < now && !slot.burst_until.compare_exchange_weak(until, now)) {
    }
    slot.flush_at.store(now);
    slot.flushes_owed.fetch_add(1, std::memory_order_release);
    d->flushes_owed.fetch_add(1, std::memory_order_release);
    wake_pollers();
    return 0;
}

// In data injection mode the event is delivered by poll as the device's own; otherwise refused.
int device_inject(sensors_poll_device_1_t *, const sensors_event_t *data) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    d->inject_calls.fetch_add(1);
    if (data == nullptr) return -EINVAL;
    if (d->operation_mode.load() != kDataInjectionMode) return -EPERM;
    uint64_t pos = d->inject_tail;
    state::InjectCell &cell = d->injected[pos % state::kInjectSlots];
    if (cell.seq.load(std::memory_order_acquire) != pos) return -ENOSPC;  // no poller took it yet
    cell.event = *data;
    cell.seq.store(pos + 1, std::memory_order_release);
    d->inject_tail = pos + 1;
    wake_pollers();
    return 0;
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

// The entries of both records as the Hal asks. Caller holds the control lock, and nothing polls.
void shape_devices(const Hal &hal) {
    legacy_device.common.tag = HARDWARE_DEVICE_TAG;
    legacy_device.common.version = SENSORS_DEVICE_API_VERSION_0_1;
    legacy_device.common.close = device_close;
    legacy_device.activate = hal.activate ? device_activate : nullptr;
    legacy_device.setDelay = hal.set_delay ? device_set_delay : nullptr;
    legacy_device.poll = hal.poll ? state::poll : nullptr;

    device_1.common = legacy_device.common;
    device_1.common.version = device_api_version(hal.version);
    device_1.activate = legacy_device.activate;
    device_1.setDelay = legacy_device.setDelay;
    device_1.poll = legacy_device.poll;
    device_1.batch = device_batch;
    bool has_flush = hal.version == HalVersion::V1_3 || hal.version == HalVersion::V1_4;
    device_1.flush = has_flush ? device_flush : nullptr;
    device_1.inject_sensor_data = hal.version == HalVersion::V1_4 ? device_inject : nullptr;
}

struct Startup {
    Startup() {
        state::wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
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
    hw_device_t *common = d->hal.version == HalVersion::V0_1 ? &legacy_device.common : &device_1.common;
    common->module = const_cast<hw_module_t *>(module);
    *device = common;
    return 0;
}

// Normal mode always; data injection on a 1.4 device only.
int set_operation_mode(unsigned int mode) {
    Device *d = current.load(std::memory_order_acquire);
    if (mode == kNormalMode || (mode == kDataInjectionMode && d->hal.version == HalVersion::V1_4)) {
        d->operation_mode.store(mode);
        return 0;
    }
    return -EINVAL;
}

int get_sensors_list(sensors_module_t *, const sensor_t **list) {
    Device *d = current.load(std::memory_order_acquire);
    d->list_calls.fetch_add(1);
    if (list != nullptr) *list = d->faults.list_none ? nullptr : d->list.data();
    return d->faults.list_count_set ? d->faults.list_count : static_cast<int>(d->sensors.size());
}

}  // namespace hal

void configure(const std::vector<SimSensor> &sensors, const Faults &faults, const Hal &hal) {
    auto d = std::make_unique<Device>();
    d->sensors = sensors;
    d->faults = faults;
    d->hal = hal;
    for (uint64_t i = 0; i < state::kInjectSlots; ++i) d->injected[i].seq.store(i);
    d->poll_faults_left.store(std::max(0, faults.poll_fail_times));
    d->slots.reset(new Slot[sensors.size()]);
    int64_t now = now_ns();
    for (size_t i = 0; i < sensors.size(); ++i) {
        d->slots[i].replay_pass_ns = replay_pass(sensors[i].signal);
        if (sensors[i].kept_on) {
            d->slots[i].enabled.store(true);
            d->slots[i].period_ns.store(kKeptOnPeriodNs);
            d->slots[i].next_due.store(now);
            d->slots[i].replay_start_ns.store(now);
        }
    }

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
    shape_devices(hal);
    current.store(d.get(), std::memory_order_release);
    c.retired = std::move(c.published);  // frees the one retired before
    c.published = std::move(d);
    c.activates.clear();
    c.delays.clear();
    c.batches.clear();
    wake_pollers();
}

void reset() { configure({}, {}, {}); }

const char *hal_version_text(HalVersion version) {
    switch (version) {
    case HalVersion::V0_1: return "0.1";
    case HalVersion::V1_0: return "1.0";
    case HalVersion::V1_3: return "1.3";
    case HalVersion::V1_4: return "1.4";
    }
    return "?";
}

bool parse_hal_version(const std::string &text, HalVersion *version) {
    for (HalVersion v : {HalVersion::V0_1, HalVersion::V1_0, HalVersion::V1_3, HalVersion::V1_4}) {
        if (text == hal_version_text(v)) {
            *version = v;
            return true;
        }
    }
    return false;
}

uint32_t device_api_version(HalVersion version) {
    switch (version) {
    case HalVersion::V0_1: return SENSORS_DEVICE_API_VERSION_0_1;
    case HalVersion::V1_0: return SENSORS_DEVICE_API_VERSION_1_0;
    case HalVersion::V1_3: return SENSORS_DEVICE_API_VERSION_1_3;
    case HalVersion::V1_4: return SENSORS_DEVICE_API_VERSION_1_4;
    }
    return 0;
}

Counters counters() {
    const Device *d = current.load(std::memory_order_acquire);
    return Counters{d->opens.load(),          d->list_calls.load(),  d->activate_calls.load(),
                    d->set_delay_calls.load(), d->poll_calls.load(),  d->events.load(),
                    d->batch_calls.load(),     d->flush_calls.load(), d->inject_calls.load()};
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

std::vector<BatchCall> batch_calls() {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.batches;
}

bool is_enabled(int handle) {
    const Device *d = current.load(std::memory_order_acquire);
    int i = index_of(*d, handle);
    return i >= 0 && d->slots[i].enabled.load();
}

bool select_signal(int handle, int choice) {
    Control &c = control();
    std::lock_guard<std::mutex> lock(c.mutex);
    Device *d = current.load();
    int i = index_of(*d, handle);
    if (i < 0 || choice < 0 || static_cast<size_t>(choice) > d->sensors[i].alternatives.size()) return false;
    Slot &slot = d->slots[i];
    if (slot.replay_pass_ns > 0 && (choice == 0) != (slot.signal.load() == 0)) {
        // Off its timed replay the sensor reads by the period; back on it, the replay starts
        // again from its first sample, as at a switch-on.
        int64_t now = now_ns();
        slot.replay_first.store(slot.emitted.load());
        slot.replay_start_ns.store(now);
        slot.next_due.store(choice == 0 ? now : now + timing_period(slot.period_ns.load()));
    }
    slot.signal.store(choice, std::memory_order_release);
    wake_pollers();
    return true;
}

int64_t period_ns(int handle) {
    const Device *d = current.load(std::memory_order_acquire);
    int i = index_of(*d, handle);
    return i < 0 ? 0 : d->slots[i].period_ns.load();
}

}  // namespace sim
