// The sensor table of `kivhost sensors`.
#include "phone/sensor_listing.h"

#include <cstdio>

#include "judge/sensor_kinds.h"
#include "common/text_table.h"

namespace kivhost {

namespace {

// Keeps five significant digits and drops trailing zeros, so 0.0000123456 gives 1.2346e-05 and
// 123456 gives 1.2346e+05; larger values lose their last digits here.
std::string number(double v) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.5g", v);
    return buf;
}

// With `three` false the second and third axes are dropped, even when the profile gave them.
std::string values(const std::array<float, 3> &v, bool three) {
    if (!three) return number(v[0]);
    return "(" + number(v[0]) + ", " + number(v[1]) + ", " + number(v[2]) + ")";
}

}  // namespace

// A minimum of 10000 with a maximum of 0 gives "10000 to -".
std::string delays_text(const sim::SimSensor &s) {
    // 0 gives no bound, as in the HAL's sensor_t.
    auto bound = [](int32_t us) { return us > 0 ? std::to_string(us) : std::string("-"); };
    return bound(s.min_delay_us) + " to " + bound(s.max_delay_us);
}

std::string hal_text(const sim::Hal &hal) {
    bool v0 = hal.version == sim::HalVersion::V0_1;
    // These three follow the profile's switches and can be null; the entries added below depend on
    // the version alone and are marked present.
    std::vector<std::pair<const char *, bool>> entries = {
        {"activate", hal.activate}, {"setDelay", hal.set_delay}, {"poll", hal.poll}};
    if (!v0) entries.push_back({"batch", true});
    // Version 1.0 stops at batch, 1.3 adds flush, and 1.4 has both flush and inject_sensor_data.
    if (hal.version == sim::HalVersion::V1_3 || hal.version == sim::HalVersion::V1_4) entries.push_back({"flush", true});
    if (hal.version == sim::HalVersion::V1_4) entries.push_back({"inject_sensor_data", true});
    std::string has, null;
    // One pass splits the entries into two lists, each in the order above; with `poll` false, poll
    // moves to the "; null: " part.
    for (const auto &[name, present] : entries) {
        std::string &list = present ? has : null;
        list += (list.empty() ? "" : ", ") + std::string(name);
    }
    std::string text = std::string("poll device ") + sim::hal_version_text(hal.version) +
                       (v0 ? " (sensors_poll_device_t): " : " (sensors_poll_device_1): ") + has;
    if (!null.empty()) text += "; null: " + null;
    return text;
}

// Empty when both counts are 0. With meta_every 1 and info_every 50 the two phrases are joined by
// "; ", the first ending in "1 reading", the second in "50 readings".
std::string stream_text(const sim::Hal &hal) {
    std::string text;
    auto every = [&](int n, const char *what) {
        if (n <= 0) return;
        text += (text.empty() ? "" : "; ") + std::string(what) + " after every " + std::to_string(n) +
                (n == 1 ? " reading" : " readings");
    };
    every(hal.meta_every, "a flush-complete meta-data event");
    every(hal.info_every, "an additional-info frame");
    return text;
}

namespace {

// What the sensor reports, without who keeps it on.
std::string reading_text(const sim::SimSensor &s) {
    // Tested first, so a silent sensor's signal is not described at all.
    if (s.silent) return "silent (never reports)";
    // Null for a type the table does not know; such a sensor is shown with one axis and no unit.
    const SensorKind *kind = sensor_kind_by_code(s.type);
    bool three = kind && kind->judged == Judged::ThreeAxes;
    std::string unit = kind && *kind->unit ? std::string(" ") + kind->unit : "";
    switch (s.signal.kind) {
        case sim::SignalKind::Constant:
            return "constant " + values(s.signal.value, three) + unit +
                   (s.signal.noise > 0 ? ", noise sd " + number(s.signal.noise) : "");
        case sim::SignalKind::Ramp:
            return "ramp from " + values(s.signal.value, three) + " by " + values(s.signal.step, three) + unit;
        case sim::SignalKind::Replay:
        {
            // Empty for a file without a time column, so it is tested before front() and back().
            // read_samples refuses a time below the previous one, so these two are the lowest and
            // highest; 1500000000 and 4000000000 print as "1.5 to 4 s".
            const std::vector<int64_t> &t = s.signal.times_ns;
            std::string text = "replay of " + std::to_string(s.signal.samples.size()) +
                               (s.signal.samples.size() == 1 ? " reading" : " readings");
            // As the simulated HAL plays it: at the recorded times when they span any time.
            if (!t.empty() && t.back() > t.front())
                text += " at their recorded times (" + number(t.front() / 1e9) + " to " +
                        number(t.back() / 1e9) + " s)";
            return text;
        }
    }
    return "";
}

}  // namespace

// The suffix is added whatever the signal, so a silent sensor can also be shown as kept on.
std::string signal_text(const sim::SimSensor &s) {
    std::string text = reading_text(s);
    return s.kept_on ? text + ", kept on by another client" : text;
}

std::vector<std::string> sensor_listing(const std::vector<sim::SimSensor> &sensors) {
    // The headings are the first row, so each sensor's cells must follow this order; with no
    // sensors the headings are the only row.
    std::vector<std::vector<std::string>> rows = {
        {"handle", "name", "type", "range", "resolution", "delays (µs)", "signal"}};
    for (const sim::SimSensor &s : sensors) {
        const SensorKind *kind = sensor_kind_by_code(s.type);
        std::string type = std::to_string(s.type) + " " + (kind ? kind->profile_name : "unknown");
        rows.push_back({std::to_string(s.handle), s.name, type, number(s.max_range), number(s.resolution),
                        delays_text(s), signal_text(s)});
    }
    return columns(rows);
}

}  // namespace kivhost
