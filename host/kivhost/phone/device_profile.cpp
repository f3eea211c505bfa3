// Device profiles in TOML: parsing, the built-in phone, and handing them to the simulated HAL.
#include "phone/device_profile.h"

#include <hw_stub.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/bounds.h"
#include "input/parameter_keys.h"
#include "input/toml_input.h"
#include "judge/sensor_kinds.h"

// A libhardware.so other than ours has no fault control; weak references let kivhost still
// start with one and refuse only a profile that needs the control.
#pragma weak hw_stub_set_lookup_error

namespace kivhost {

extern const char kDefaultProfileText[];  // profiles/good-phone.toml, compiled in

namespace {

std::string known_type_names() {
    std::string list;
    for (const SensorKind &k : sensor_kinds()) list += (list.empty() ? "" : ", ") + std::string(k.profile_name);
    return list;
}

int read_type(TableReader &r, const toml::node &node) {
    if (node.is_integer()) return r.int32(node);
    std::string name = r.text(node);
    if (auto code = sensor_type_code(name)) return *code;
    r.fail(node, "unknown sensor type '" + name + "' (a number, or one of " + known_type_names() +
                     ")");
}

// A number, or an array of one to three numbers; missing axes are 0.
std::array<float, 3> read_axes(TableReader &r, const toml::node &node) {
    std::array<float, 3> axes{};
    if (!node.is_array()) {
        axes[0] = r.single(node);
        return axes;
    }
    const toml::array &a = r.array(node);
    if (a.empty() || a.size() > 3) r.fail(node, "expected one to three numbers");
    for (size_t i = 0; i < a.size(); ++i) axes[i] = r.single(*a.get(i));
    return axes;
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

std::string beside(const std::string &profile_path, const std::string &file) {
    if (file.empty() || file[0] == '/') return file;
    return directory_of(profile_path) + file;
}

// A field with the blanks around it taken off.
std::string_view trimmed(std::string_view field) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r'))
        field.remove_suffix(1);
    return field;
}

// One field of a sample line as a float; empty when it is one, else what is wrong with it.
// "nan" and "inf" are taken as written (a broken sensor is worth replaying); a finite value a
// float cannot hold is refused rather than turned into infinity.
std::string parse_sample_field(std::string_view field, float &out) {
    field = trimmed(field);
    if (field.empty()) return "an empty field";
    std::string text(field);
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return "'" + text + "' is not a number";
    if (std::isfinite(value) && (std::fabs(value) > FLT_MAX || (errno == ERANGE && value != 0)))
        return text + " is beyond the range of a float";
    out = static_cast<float>(value);
    return "";
}

bool holds_a_number(std::string_view line) {
    size_t at = 0;
    while (at <= line.size()) {
        size_t comma = line.find(',', at);
        if (comma == std::string_view::npos) comma = line.size();
        float ignored;
        std::string problem = parse_sample_field(line.substr(at, comma - at), ignored);
        if (problem.empty() || problem.find("beyond") != std::string::npos) return true;
        at = comma + 1;
    }
    return false;
}

// True for a header whose first field is "t": each line then starts with the reading's time in
// seconds (a recorded stream), before its values.
bool header_has_time(std::string_view line) {
    return trimmed(line.substr(0, line.find(','))) == "t";
}

// The samples of a replayed signal: one reading per line, one to three numbers separated by
// commas. Blank lines and '#' comments are skipped, and so is a header before the first
// sample: a line in which no field is a number. A header "t,..." adds a time column: seconds
// since the stream began, never negative and never less than the line above's. The simulated
// HAL then plays each sample at its time, counted from the first.
// `named_at` is where the profile names the file, for a file that cannot be read. A byte order
// mark, which a spreadsheet writes before CSV, is no part of the first line.
void read_samples(const std::string &path, const std::string &named_at, sim::Signal &signal,
                  std::vector<ProfileFile> &files) {
    std::string text;
    try {
        text = read_input_file(path, "sample file", bounds::kReplayBytes);
    } catch (const InputError &e) {
        throw InputError(named_at + ": " + e.what());
    }
    files.push_back({path, "sample file"});
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::vector<std::array<float, 3>> samples;
    std::vector<int64_t> times;
    size_t at = 0;
    int number = 0;
    bool header_allowed = true;
    bool timed = false;
    double last_time = 0;
    auto refuse = [&](const std::string &what) {
        return InputError(path + ":" + std::to_string(number) + ": " + what);
    };
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        if (line.find('\0') != std::string_view::npos) throw refuse("a NUL byte in the line");
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos || line[first] == '#') continue;
        if (header_allowed && !holds_a_number(line)) {
            header_allowed = false;
            timed = header_has_time(line);
            continue;
        }
        header_allowed = false;
        std::array<float, 3> sample{};
        size_t count = 0, from = 0;
        if (timed) {
            size_t comma = line.find(',');
            if (comma == std::string_view::npos) throw refuse("a time and no value");
            std::string field(trimmed(line.substr(0, comma)));
            char *end = nullptr;
            double t = std::strtod(field.c_str(), &end);
            if (field.empty() || *end != '\0' || !std::isfinite(t))
                throw refuse("the time '" + field + "' is not a finite number of seconds");
            if (t < 0) throw refuse("the time " + field + " is before the stream began (below 0)");
            if (t > bounds::kMaxReplayTime)
                throw refuse("the time " + field + " is beyond " +
                             std::to_string(static_cast<int64_t>(bounds::kMaxReplayTime)) + " seconds");
            if (t < last_time) throw refuse("the time " + field + " is before the line above");
            last_time = t;
            times.push_back(std::llround(t * 1e9));
            from = comma + 1;
        }
        for (;;) {
            size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) comma = line.size();
            if (count == 3) throw refuse("more than three numbers");
            std::string problem = parse_sample_field(line.substr(from, comma - from), sample[count]);
            if (!problem.empty())
                throw refuse("expected one to three numbers separated by commas: " + problem);
            ++count;
            if (comma == line.size()) break;
            from = comma + 1;
        }
        if (samples.size() >= bounds::kReplaySamples)
            throw refuse("more than " + std::to_string(bounds::kReplaySamples) + " samples");
        samples.push_back(sample);
    }
    if (samples.empty()) throw InputError(path + ": no samples");
    signal.samples = std::move(samples);
    signal.times_ns = std::move(times);
}

std::string kind_name(sim::SignalKind kind) {
    switch (kind) {
    case sim::SignalKind::Ramp: return "ramp";
    case sim::SignalKind::Replay: return "replay";
    default: return "constant";
    }
}

// A signal of a sensor taken from a base keeps the base's fields that it does not give, as
// long as it keeps the base's kind.
sim::Signal read_signal(TableReader &sensor, const toml::node &node, const sim::Signal *base,
                        std::vector<ProfileFile> &files) {
    TableReader r(sensor.table(node), sensor.path(), "signal");
    std::string kind = base ? kind_name(base->kind) : "constant";
    if (const toml::node *k = r.optional("kind")) kind = r.text(*k);
    sim::Signal signal = base && kind == kind_name(base->kind) ? *base : sim::Signal{};
    if (kind == "constant") {
        signal.kind = sim::SignalKind::Constant;
        if (const toml::node *v = r.optional("value")) signal.value = read_axes(r, *v);
        if (const toml::node *n = r.optional("noise")) {
            signal.noise = r.single(*n);
            if (signal.noise < 0) r.fail(*n, "noise is a standard deviation and cannot be negative");
        }
        if (const toml::node *n = r.optional("seed")) {
            int64_t seed = r.integer(*n);
            if (seed < 0) r.fail(*n, "seed is a whole number from 0 (0: the usual noise)");
            signal.seed = static_cast<uint64_t>(seed);
        }
    } else if (kind == "ramp") {
        signal.kind = sim::SignalKind::Ramp;
        if (const toml::node *v = r.optional("start")) signal.value = read_axes(r, *v);
        if (const toml::node *s = r.optional("step")) signal.step = read_axes(r, *s);
    } else if (kind == "replay") {
        signal.kind = sim::SignalKind::Replay;
        const toml::node *file = signal.samples.empty() ? &r.required("file") : r.optional("file");
        if (file) read_samples(beside(r.path(), r.text(*file)), where(*file, r.path()), signal, files);
    } else {
        r.fail(*r.optional("kind"),
               "unknown signal kind '" + kind + "' (constant, ramp or replay)");
    }
    r.finish();
    return signal;
}

// A sensor of its own, or (`base` given) the changes to a base's sensor of the same name.
sim::SimSensor read_sensor(TableReader &r, int position, const sim::SimSensor *base,
                          std::vector<ProfileFile> &files) {
    sim::SimSensor sensor;
    if (base) {
        sensor = *base;
        if (const toml::node *n = r.optional("type")) sensor.type = read_type(r, *n);
    } else {
        sensor.name = r.text(r.required("name"));
        sensor.type = read_type(r, r.required("type"));
        sensor.handle = position;
    }
    if (const toml::node *n = r.optional("handle")) sensor.handle = r.int32(*n);
    if (const toml::node *n = r.optional("vendor")) sensor.vendor = r.text(*n);
    if (const toml::node *n = r.optional("range")) sensor.max_range = r.single(*n);
    if (const toml::node *n = r.optional("resolution"))
        sensor.resolution = r.single(*n);
    if (const toml::node *n = r.optional("silent")) sensor.silent = r.boolean(*n);
    if (const toml::node *n = r.optional("kept_on")) sensor.kept_on = r.boolean(*n);
    auto delay_us = [&](const char *key, int32_t &out) {
        if (const toml::node *n = r.optional(key)) {
            out = r.int32(*n);
            if (out < 0) r.fail(*n, std::string(key) + " is negative (microseconds, 0 for none)");
        }
    };
    delay_us("min_delay_us", sensor.min_delay_us);
    delay_us("max_delay_us", sensor.max_delay_us);
    if (const toml::node *n = r.optional("signal"))
        sensor.signal = read_signal(r, *n, base ? &base->signal : nullptr, files);
    r.finish({{"kind", "value", "noise", "seed", "start", "step", "file"}, "signal = { ... }"});
    return sensor;
}

// One [[sensor]] entry: a new sensor, or, when a sensor of the base has its name, a change to
// that sensor or (remove = true) its removal.
void read_sensor_entry(const toml::table &table, const std::string &path, bool has_base,
                       std::vector<sim::SimSensor> &sensors, std::vector<ProfileFile> &files) {
    TableReader r(table, path, "sensor");
    std::string name = r.text(r.required("name"));
    auto same = std::find_if(sensors.begin(), sensors.end(),
                             [&](const sim::SimSensor &s) { return s.name == name; });
    if (const toml::node *n = r.optional("remove")) {
        if (!has_base) r.fail(*n, "remove applies only to a sensor of the base profile");
        if (r.boolean(*n)) {
            if (same == sensors.end()) r.fail(*n, "the base profile has no sensor '" + name + "' to remove");
            if (table.size() > 2) r.fail(*n, "a sensor that is removed takes no other field");
            sensors.erase(same);
            return;
        }
    }
    if (has_base && same != sensors.end()) {
        *same = read_sensor(r, 0, &*same, files);
        return;
    }
    // A change meant for a base's sensor whose name is misspelt would add a sensor instead.
    if (has_base && !table.contains("type")) {
        std::vector<std::string> names;
        for (const sim::SimSensor &s : sensors) names.push_back(s.name);
        std::string message = "the base profile has no sensor '" + printable(name) + "'";
        if (auto near = closest_key(name, names)) message += " (did you mean '" + *near + "'?)";
        r.fail(r.required("name"), message + "; a sensor of this profile's own needs a type");
    }
    sensors.push_back(read_sensor(r, static_cast<int>(sensors.size()) + 1, nullptr, files));
}

void read_faults(TableReader &r, DeviceProfile &profile) {
    sim::Faults &f = profile.faults;
    // Error codes are errno values, either sign; counts are what a test can wait through.
    constexpr int kErrno = 4095;
    auto int_key = [&](const char *key, int &out, int min, int max) {
        if (const toml::node *n = r.optional(key)) out = r.int_in(*n, min, max);
    };
    int_key("lookup_error", profile.lookup_error, -kErrno, kErrno);
    int_key("open_error", f.open_error, -kErrno, kErrno);
    if (const toml::node *n = r.optional("open_no_device")) f.open_no_device = r.boolean(*n);
    if (const toml::node *n = r.optional("list_none")) f.list_none = r.boolean(*n);
    if (const toml::node *n = r.optional("list_count")) {
        f.list_count_set = true;
        f.list_count = r.int_in(*n, -kErrno, bounds::kMaxListCount);
    }
    int_key("activate_fail_handle", f.activate_fail_handle, INT_MIN, INT_MAX);
    int_key("activate_errno", f.activate_errno, 0, kErrno);
    int_key("set_delay_error", f.set_delay_error, -kErrno, kErrno);
    int_key("poll_fail_times", f.poll_fail_times, 0, INT_MAX);
    int_key("poll_fail_result", f.poll_fail_result, -kErrno, 0);
    if (const toml::node *n = r.optional("foreign_type")) f.foreign_type = read_type(r, *n);
    int_key("foreign_every", f.foreign_every, 0, INT_MAX);
    if (const toml::node *n = r.optional("activate_null")) profile.hal.activate = !r.boolean(*n);
    if (const toml::node *n = r.optional("poll_null")) profile.hal.poll = !r.boolean(*n);
    r.finish();
}

// The poll device's own keys, at the top of the profile.
void read_hal(TableReader &r, sim::Hal &hal) {
    if (const toml::node *n = r.optional("hal_version")) {
        std::string version = r.text(*n);
        if (!sim::parse_hal_version(version, &hal.version))
            r.fail(*n, "unknown hal_version '" + version + "' (0.1, 1.0, 1.3 or 1.4)");
    }
    if (const toml::node *n = r.optional("set_delay")) hal.set_delay = r.boolean(*n);
}

// [stream]: what the device's stream carries between the readings.
void read_stream(TableReader &r, sim::Hal &hal) {
    if (const toml::node *n = r.optional("meta_every")) hal.meta_every = r.int_in(*n, 0, INT_MAX);
    if (const toml::node *n = r.optional("info_every")) hal.info_every = r.int_in(*n, 0, INT_MAX);
    r.finish();
}

void read_calibration(TableReader &r, DeviceProfile &profile) {
    if (const toml::node *n = r.optional("library")) {
        std::string library = r.text(*n);
        if (library.empty()) r.fail(*n, "library is empty (default, none, nosym or a path)");
        bool keyword = library == "default" || library == "none" || library == "nosym";
        profile.calibration = keyword ? library : beside(r.path(), library);
    }
    if (const toml::node *n = r.optional("methods_null"))
        profile.calibration_methods_null = r.boolean(*n);
    if (const toml::node *n = r.optional("outcome")) {
        TableReader outcomes(r.table(*n), r.path(), "calibration outcomes");
        for (auto &&[key, result] : outcomes.source()) {
            std::string name(key.str());
            std::optional<int> code = sensor_type_code(name);
            if (!code) {
                char *end = nullptr;
                errno = 0;
                long long number = std::strtoll(name.c_str(), &end, 10);
                if (name.empty() || *end != '\0')
                    outcomes.fail(result, "unknown sensor type '" + name + "' (a number, or one of " +
                                              known_type_names() + ")");
                if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
                    outcomes.fail(result, "sensor type " + name + " does not fit in 32 bits");
                code = static_cast<int>(number);
            }
            int outcome = outcomes.int32(result);
            // A profile's outcome replaces its base's for the same sensor type.
            auto &list = profile.calibration_outcomes;
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const std::pair<int, int> &o) { return o.first == *code; }),
                       list.end());
            list.emplace_back(*code, outcome);
        }
    }
    r.finish();
}

// [[step]]: a name, and per sensor type a signal or "own".
void read_step(const toml::table &table, const std::string &path, DeviceProfile &profile) {
    TableReader r(table, path, "step");
    ProfileStep step;
    step.name = r.text(r.required("name"));
    if (step.name.empty()) r.fail(r.required("name"), "name is empty (the plan's step item of this name)");
    for (auto &&[key, value] : table) {
        std::string type = std::string(key.str());
        if (type == "name") continue;
        r.optional(type);
        auto code = sensor_type_code(type);
        if (!code) {
            std::vector<std::string> names;
            for (const SensorKind &k : sensor_kinds()) names.push_back(k.profile_name);
            std::string message = "unknown sensor type '" + printable(type) + "' in a step";
            if (auto near = closest_key(type, names)) message += " (did you mean '" + *near + "'?)";
            r.fail(value, message + "; a step gives a sensor type a signal = { ... } or \"own\"");
        }
        if (value.is_string()) {
            if (r.text(value) != "own") r.fail(value, type + " is a signal = { ... } or \"own\" (its own signal again)");
            step.changes.emplace_back(*code, std::nullopt);
        } else {
            step.changes.emplace_back(*code, read_signal(r, value, nullptr, profile.files));
        }
    }
    if (step.changes.empty()) r.fail_here("step '" + step.name + "' changes no sensor (proximity = { value = 0 }, say)");
    r.finish();
    auto same = std::find_if(profile.steps.begin(), profile.steps.end(),
                             [&](const ProfileStep &s) { return s.name == step.name; });
    if (same != profile.steps.end()) *same = std::move(step);
    else profile.steps.push_back(std::move(step));
}

// Each step's signals become alternatives of the sensors of their type, once every base is in.
void with_step_signals(DeviceProfile &profile) {
    for (sim::SimSensor &sensor : profile.sensors) sensor.alternatives.clear();
    for (ProfileStep &step : profile.steps) {
        step.selects.clear();
        for (const auto &[type, signal] : step.changes)
            for (sim::SimSensor &sensor : profile.sensors) {
                if (sensor.type != type) continue;
                if (signal) sensor.alternatives.push_back(*signal);
                step.selects.emplace_back(sensor.handle, signal ? static_cast<int>(sensor.alternatives.size()) : 0);
            }
    }
}

// Files down the chain of bases from the profile that is being read, to find a cycle.
using BaseChain = std::vector<std::string>;

DeviceProfile parse_profile(const std::string &text, const std::string &path, BaseChain &chain);

DeviceProfile load_base(TableReader &r, const toml::node &node, BaseChain &chain) {
    std::string base = r.text(node);
    if (base.empty()) r.fail(node, "base is empty (a device profile to start from)");
    std::string base_path = beside(r.path(), base);
    std::error_code error;
    std::string canonical = std::filesystem::weakly_canonical(base_path, error).string();
    if (error) canonical = base_path;
    if (std::find(chain.begin(), chain.end(), canonical) != chain.end())
        r.fail(node, "base '" + base + "' leads back to a profile that takes it as a base (a cycle of bases)");
    if (chain.size() >= bounds::kMaxBaseDepth)
        r.fail(node, "base '" + base + "' is more than " + std::to_string(bounds::kMaxBaseDepth) +
                         " profiles down a chain of bases");
    std::string text;
    try {
        text = read_input_file(base_path, "base profile", bounds::kTomlBytes);
    } catch (const InputError &e) {
        r.fail(node, e.what());
    }
    chain.push_back(canonical);
    DeviceProfile profile = parse_profile(text, base_path, chain);
    profile.files.push_back({base_path, "base profile"});
    chain.pop_back();
    return profile;
}

DeviceProfile parse_profile(const std::string &text, const std::string &path, BaseChain &chain) {
    toml::table root = parse_toml(text, path);
    TableReader r(root, path, "device profile");
    DeviceProfile profile;
    bool has_base = false;
    if (const toml::node *base = r.optional("base")) {
        profile = load_base(r, *base, chain);
        has_base = true;
    }
    profile.source = path;
    read_hal(r, profile.hal);
    if (const toml::node *sensors = r.optional("sensor")) {
        for (const toml::node &entry : r.array(*sensors))
            read_sensor_entry(r.table(entry), path, has_base, profile.sensors, profile.files);
    }
    if (const toml::node *faults = r.optional("faults")) {
        TableReader f(r.table(*faults), path, "faults");
        read_faults(f, profile);
    }
    if (const toml::node *calibration = r.optional("calibration")) {
        TableReader c(r.table(*calibration), path, "calibration");
        read_calibration(c, profile);
    }
    if (const toml::node *steps = r.optional("step")) {
        if (steps->is_table()) r.fail(*steps, "[step] is one table: each step of a profile is a [[step]]");
        for (const toml::node &entry : r.array(*steps)) read_step(r.table(entry), path, profile);
    }
    if (const toml::node *stream = r.optional("stream")) {
        TableReader st(r.table(*stream), path, "stream");
        read_stream(st, profile.hal);
    }
    r.finish();
    return profile;
}

}  // namespace

std::optional<int> sensor_type_code(const std::string &name) {
    for (const SensorKind &k : sensor_kinds())
        if (name == k.profile_name) return k.code;
    return std::nullopt;
}

DeviceProfile load_device_profile(const std::string &path) {
    std::string text = read_input_file(path, "device profile", bounds::kTomlBytes);
    std::error_code error;
    BaseChain chain{std::filesystem::weakly_canonical(path, error).string()};
    if (error) chain = {path};
    DeviceProfile profile = parse_profile(text, path, chain);
    with_step_signals(profile);
    return profile;
}

DeviceProfile default_device_profile() {
    BaseChain chain;
    DeviceProfile profile = parse_profile(kDefaultProfileText, "built-in phone", chain);
    with_step_signals(profile);
    return profile;
}

void take_profile_step(const DeviceProfile &profile, const std::string &name) {
    for (const ProfileStep &step : profile.steps)
        if (step.name == name)
            for (const auto &[handle, choice] : step.selects) sim::select_signal(handle, choice);
}

void reset_profile_steps(const DeviceProfile &profile) {
    for (const sim::SimSensor &sensor : profile.sensors)
        if (!sensor.alternatives.empty()) sim::select_signal(sensor.handle, 0);
}

void apply_device_profile(const DeviceProfile &profile) {
    if (profile.lookup_error != 0 && !hw_stub_set_lookup_error)
        throw InputError(profile.source +
                         ": lookup_error needs the stand-in libhardware.so, and the one "
                         "loaded has no hw_stub_set_lookup_error");
    // Set or cleared: a station may switch from a phone whose lookup fails to one whose does not.
    if (hw_stub_set_lookup_error) hw_stub_set_lookup_error(profile.lookup_error);
    sim::configure(profile.sensors, profile.faults, profile.hal);
}

}  // namespace kivhost
