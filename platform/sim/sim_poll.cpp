// The simulated device's poll: hands out each due reading to exactly one poller and otherwise
// waits, as a HAL's poll does, until a reading is due or the device changes.
//
// poll() runs on threads that their owner ends with a signal whose handler calls pthread_exit,
// and glibc unwinds the stack from wherever the signal landed; a frame with cleanups on the way
// aborts the process, and a lock held there is never released. So this file takes no lock, owns
// nothing with a destructor and allocates nothing: per-sensor state is atomic, a configuration
// is immutable once published and outlives the next configure, and the only blocking call is
// ppoll() on an eventfd, which the signal interrupts as on a device. It is built without exceptions, so that
// no frame of it carries cleanups, not even ones that instrumentation adds.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "sim_state.h"

namespace sim::state {
namespace {

constexpr int64_t kMaxWaitNs = 20 * 1000 * 1000;  // what a wake-up lost to another poller costs
constexpr int64_t kMaxLagNs = kNsPerSec;          // a poller further behind loses readings
constexpr double kTwoPi = 6.283185307179586;

// Sleeps until due, kMaxWaitNs at most, or until activate, setDelay or configure wake it.
void wait_until(int64_t due, int64_t now) {
    int64_t wait = kMaxWaitNs;
    if (due - now < wait) wait = due - now;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / kNsPerSec);
    ts.tv_nsec = static_cast<long>(wait % kNsPerSec);
    pollfd pfd;
    pfd.fd = wake_fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (ppoll(&pfd, 1, &ts, nullptr) > 0 && (pfd.revents & POLLIN) != 0) {
        uint64_t value;
        if (read(wake_fd, &value, sizeof value) < 0) {
            // Another waiter drained it first.
        }
    }
}

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A standard normal value that depends only on (handle, n, axis) and the signal's seed: pollers
// share no PRNG state, and a rerun of the same script sees the same readings. Seed 0 gives the
// values the device has always given.
double gaussian(int handle, uint64_t n, int axis, uint64_t noise_seed) {
    uint64_t seed = mix(mix(static_cast<uint32_t>(handle)) ^ mix(n) ^ static_cast<uint64_t>(axis));
    if (noise_seed != 0) seed = mix(seed ^ mix(noise_seed));
    double u1 = static_cast<double>((mix(seed) >> 11) + 1) * 0x1p-53;  // (0, 1]: log is finite
    double u2 = static_cast<double>(mix(seed ^ 0x5bd1e995ull) >> 11) * 0x1p-53;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

void fill_reading(const SimSensor &sensor, const Slot &slot, uint64_t n, float *out) {
    int choice = slot.signal.load(std::memory_order_acquire);
    const Signal &signal = choice == 0 ? sensor.signal : sensor.alternatives[static_cast<size_t>(choice - 1)];
    for (int axis = 0; axis < 3; ++axis) {
        switch (signal.kind) {
        case SignalKind::Constant:
            out[axis] = signal.value[axis];
            if (signal.noise != 0.0f) {
                out[axis] += static_cast<float>(signal.noise * gaussian(sensor.handle, n, axis, signal.seed));
            }
            break;
        case SignalKind::Ramp:
            out[axis] = signal.value[axis] + signal.step[axis] * static_cast<float>(n);
            break;
        case SignalKind::Replay:
            out[axis] = signal.samples.empty() ? 0.0f
                                               : signal.samples[n % signal.samples.size()][axis];
            break;
        }
    }
}

bool take_poll_fault(Device *d) {
    int left = d->poll_faults_left.load();
    while (left > 0) {
        if (d->poll_faults_left.compare_exchange_weak(left, left - 1)) return true;
    }
    return false;
}

// One foreign event is owed after every foreign_every real ones; exactly one poller takes it.
bool take_foreign_event(Device *d, sensors_event_t *event, int64_t now) {
    const Faults &f = d->faults;
    if (f.foreign_type == 0 || f.foreign_every <= 0) return false;
    uint64_t owed = d->real_events.load() / static_cast<uint64_t>(f.foreign_every);
    uint64_t sent = d->foreign_events.load();
    while (sent < owed) {
        if (d->foreign_events.compare_exchange_weak(sent, sent + 1)) {
            clear_event(event, -1, f.foreign_type, now);
            return true;
        }
    }
    return false;
}

// The additional-info frame types (additional_info.type) the device sends: a frame's begin and
// end, and between them the sensor's internal temperature.
constexpr int32_t kInfoBegin = 0;
constexpr int32_t kInfoEnd = 1;
constexpr int32_t kInfoInternalTemperature = 0x10001;
constexpr float kInternalTemperature = 31.5f;

// Takes one of `owed` events counted in `sent`; false when none is owed or another poller took it.
bool take_owed(std::atomic<uint64_t> &sent, uint64_t owed, uint64_t *taken) {
    uint64_t n = sent.load();
    while (n < owed) {
        if (sent.compare_exchange_weak(n, n + 1)) {
            *taken = n;
            return true;
        }
    }
    return false;
}

void flush_complete_event(sensors_event_t *event, int flushed_handle, int64_t now) {
    clear_event(event, 0, SENSOR_TYPE_META_DATA, now);
    event->meta_data.what = META_DATA_FLUSH_COMPLETE;
    event->meta_data.sensor = flushed_handle;
}

// The events of the stream that are not readings, in this order: injected ones; the meta-data
// events and additional-info frames the Hal sends every so many readings; flush completions,
// once the readings a flush asked for are out.
bool take_other_event(Device *d, sensors_event_t *event, int64_t now) {
    uint64_t pos = d->inject_head.load();
    for (;;) {
        InjectCell &cell = d->injected[pos % kInjectSlots];
        uint64_t seq = cell.seq.load(std::memory_order_acquire);
        if (seq != pos + 1) break;  // empty, or taken meanwhile: the head has moved on
        if (d->inject_head.compare_exchange_weak(pos, pos + 1)) {
            *event = cell.event;
            cell.seq.store(pos + kInjectSlots, std::memory_order_release);
            return true;
        }
    }
    const Hal &hal = d->hal;
    uint64_t real = d->real_events.load();
    uint64_t n = 0;
    if (hal.meta_every > 0 && take_owed(d->meta_events, real / static_cast<uint64_t>(hal.meta_every), &n)) {
        flush_complete_event(event, d->last_handle.load(), now);
        return true;
    }
    if (hal.info_every > 0 &&
        take_owed(d->info_events, real / static_cast<uint64_t>(hal.info_every) * 3, &n)) {
        clear_event(event, d->last_handle.load(), SENSOR_TYPE_ADDITIONAL_INFO, now);
        static const int32_t kinds[3] = {kInfoBegin, kInfoInternalTemperature, kInfoEnd};
        event->additional_info.type = kinds[n % 3];
        event->additional_info.serial = static_cast<int32_t>(n / 3);
        if (n % 3 == 1) event->additional_info.data_float[0] = kInternalTemperature;
        return true;
    }
    for (size_t i = 0; d->flushes_owed.load(std::memory_order_acquire) > 0 && i < d->sensors.size(); ++i) {
        Slot &slot = d->slots[i];
        uint32_t owed = slot.flushes_owed.load(std::memory_order_acquire);
        if (owed == 0) continue;
        bool pending = slot.enabled.load() && !d->sensors[i].silent &&
                       slot.next_due.load() <= slot.flush_at.load();
        if (pending) continue;
        if (slot.flushes_owed.compare_exchange_strong(owed, owed - 1)) {
            d->flushes_owed.fetch_sub(1);
            flush_complete_event(event, d->sensors[i].handle, now);
            return true;
        }
    }
    return false;
}

// A batching sensor's FIFO hands over what it holds every latency: from then on the readings
// due by now may go out.
void open_fifo(Slot &slot, int64_t now) {
    int64_t latency = slot.latency_ns.load();
    if (latency <= 0) return;
    int64_t flush = slot.next_flush.load();
    if (now < flush || !slot.next_flush.compare_exchange_strong(flush, now + latency)) return;
    int64_t until = slot.burst_until.load();
    while (until < now && !slot.burst_until.compare_exchange_weak(until, now)) {
    }
}

// When the slot's next reading may go out: when it is due, or for a batching sensor once the
// FIFO hands it over.
int64_t ready_at(const Slot &slot) {
    int64_t due = slot.next_due.load(std::memory_order_acquire);
    if (slot.latency_ns.load() <= 0 || due <= slot.burst_until.load()) return due;
    int64_t flush = slot.next_flush.load();
    return flush > due ? flush : due;
}

// A time this far ahead is never reached: a replay saturates here rather than overflow.
constexpr int64_t kNeverNs = std::numeric_limits<int64_t>::max() / 4;

// When reading `j` since the switch-on of a timed replay is due, counted from the switch-on.
int64_t replay_offset(const Slot &slot, const Signal &signal, uint64_t j) {
    const int64_t *t = signal.times_ns.data();
    uint64_t size = signal.times_ns.size();
    int64_t shift = 0;
    if (__builtin_mul_overflow(static_cast<int64_t>(j / size), slot.replay_pass_ns, &shift) ||
        shift > kNeverNs)
        return kNeverNs;
    int64_t offset = shift + (t[j % size] - t[0]);
    return offset > kNeverNs ? kNeverNs : offset;
}

// A timed replay's next reading, when it is due: `emitted` decides which poller takes it, so
// each reading goes out once and at its own time. False when it is not due (next_due is then
// brought up to when it is) or another poller took it first.
bool take_timed(Device *d, size_t i, int64_t now, sensors_event_t *event) {
    Slot &slot = d->slots[i];
    const SimSensor &sensor = d->sensors[i];
    // `first` before `k`, so that k is never below it.
    uint64_t first = slot.replay_first.load(std::memory_order_acquire);
    uint64_t k = slot.emitted.load(std::memory_order_acquire);
    int64_t start = slot.replay_start_ns.load(std::memory_order_acquire);
    uint64_t j = k - first;
    int64_t due = start + replay_offset(slot, sensor.signal, j);
    if (due > now) {
        slot.next_due.store(due, std::memory_order_release);
        return false;
    }
    if (due < now - kMaxLagNs) {
        // As a hardware FIFO overflows: the replay goes on from now, its readings in order.
        slot.replay_start_ns.compare_exchange_strong(start, start + (now - due));
        return false;
    }
    if (!slot.emitted.compare_exchange_strong(k, k + 1)) return false;
    slot.next_due.store(start + replay_offset(slot, sensor.signal, j + 1), std::memory_order_release);
    clear_event(event, sensor.handle, sensor.type, due);
    fill_reading(sensor, slot, j, event->data);
    return true;
}

}  // namespace

void clear_event(sensors_event_t *event, int handle, int type, int64_t timestamp) {
    std::memset(event, 0, sizeof *event);
    event->version = static_cast<int32_t>(sizeof(sensors_event_t));
    event->sensor = handle;
    event->type = type;
    event->timestamp = timestamp;
}

int poll(sensors_poll_device_t *, sensors_event_t *data, int count) {
    Device *d = current.load(std::memory_order_acquire);
    d->poll_calls.fetch_add(1);
    if (data == nullptr || count < 1) return -EINVAL;
    if (take_poll_fault(d)) return d->faults.poll_fail_result;
    for (;;) {
        // Looked up each round, so a poller that outlives a configure meets the new device.
        d = current.load(std::memory_order_acquire);
        int64_t now = now_ns();
        if (take_foreign_event(d, data, now) || take_other_event(d, data, now)) {
            d->events.fetch_add(1);
            return 1;
        }
        size_t pick = d->sensors.size();
        int64_t ready = std::numeric_limits<int64_t>::max();
        for (size_t i = 0; i < d->sensors.size(); ++i) {
            Slot &slot = d->slots[i];
            if (d->sensors[i].silent || !slot.enabled.load(std::memory_order_acquire)) continue;
            open_fifo(slot, now);
            int64_t t = ready_at(slot);
            if (t < ready) {
                ready = t;
                pick = i;
            }
        }
        if (pick < d->sensors.size() && ready <= now && d->slots[pick].replay_pass_ns > 0 &&
            d->slots[pick].signal.load(std::memory_order_acquire) == 0) {
            if (!take_timed(d, pick, now, data)) continue;
            d->last_handle.store(d->sensors[pick].handle);
            d->real_events.fetch_add(1);
            d->events.fetch_add(1);
            return 1;
        }
        if (pick < d->sensors.size() && ready <= now) {
            Slot &slot = d->slots[pick];
            int64_t due = slot.next_due.load(std::memory_order_acquire);
            if (due > now || (slot.latency_ns.load() > 0 && due > slot.burst_until.load())) continue;
            int64_t period = timing_period(slot.period_ns.load());
            int64_t next = period == 0 ? now : due + period;
            if (next < now - kMaxLagNs) next = now;  // as a hardware FIFO overflows
            if (!slot.next_due.compare_exchange_strong(due, next)) continue;  // taken by another
            uint64_t n = slot.emitted.fetch_add(1);
            const SimSensor &sensor = d->sensors[pick];
            clear_event(data, sensor.handle, sensor.type, period == 0 ? now : due);
            fill_reading(sensor, slot, n, data->data);
            d->last_handle.store(sensor.handle);
            d->real_events.fetch_add(1);
            d->events.fetch_add(1);
            return 1;
        }
        wait_until(ready, now);
    }
}

}  // namespace sim::state
