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

void fill_reading(const SimSensor &sensor, uint64_t n, float *out) {
    const Signal &signal = sensor.signal;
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

void clear_event(sensors_event_t *event, int handle, int type, int64_t timestamp) {
    std::memset(event, 0, sizeof *event);
    event->version = static_cast<int32_t>(sizeof(sensors_event_t));
    event->sensor = handle;
    event->type = type;
    event->timestamp = timestamp;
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

}  // namespace

int poll(sensors_poll_device_t *, sensors_event_t *data, int count) {
    Device *d = current.load(std::memory_order_acquire);
    d->poll_calls.fetch_add(1);
    if (data == nullptr || count < 1) return -EINVAL;
    if (take_poll_fault(d)) return d->faults.poll_fail_result;
    for (;;) {
        // Looked up each round, so a poller that outlives a configure meets the new device.
        d = current.load(std::memory_order_acquire);
        int64_t now = now_ns();
        if (take_foreign_event(d, data, now)) {
            d->events.fetch_add(1);
            return 1;
        }
        size_t pick = d->sensors.size();
        int64_t due = std::numeric_limits<int64_t>::max();
        for (size_t i = 0; i < d->sensors.size(); ++i) {
            const Slot &slot = d->slots[i];
            if (d->sensors[i].silent || !slot.enabled.load(std::memory_order_acquire)) continue;
            int64_t t = slot.next_due.load(std::memory_order_acquire);
            if (t < due) {
                due = t;
                pick = i;
            }
        }
        if (pick < d->sensors.size() && due <= now) {
            Slot &slot = d->slots[pick];
            int64_t period = timing_period(slot.period_ns.load());
            int64_t next = period == 0 ? now : due + period;
            if (next < now - kMaxLagNs) next = now;  // as a hardware FIFO overflows
            if (!slot.next_due.compare_exchange_strong(due, next)) continue;  // taken by another
            uint64_t n = slot.emitted.fetch_add(1);
            const SimSensor &sensor = d->sensors[pick];
            clear_event(data, sensor.handle, sensor.type, period == 0 ? now : due);
            fill_reading(sensor, n, data->data);
            d->real_events.fetch_add(1);
            d->events.fetch_add(1);
            return 1;
        }
        wait_until(due, now);
    }
}

}  // namespace sim::state
