// Device profiles in TOML: parsing, the built-in phone, and handing them to the simulated HAL.
#include "device_profile.h"

#include <hardware/vorn_sensors.h>
#include <hw_stub.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "toml_input.h"

// A libhardware.so other than ours has no fault control; weak references let kivhost still
// start with one and refuse only a profile that needs the control.
#pragma weak hw_stub_set_lookup_error

namespace kivhost {

extern const char kDefaultProfileText[];  // profiles/good-phone.toml, compiled in

namespace {

struct TypeName {
    const char *name;
    int code;
};

constexpr TypeName kTypeNames[] = {
    {"accelerometer", 1},       {"magnetic_field", 2},       {"orientation", 3},
    {"gyroscope", 4},           {"light", 5},                {"pressure", 6},
    {"temperature", 7},         {"proximity", 8},            {"gravity", 9},
    {"linear_acceleration", 10}, {"rotation_vector", 11},    {"relative_humidity", 12},
    {"ambient_temperature", 13}, {"hall", SENSOR_TYPE_HALL},
};

std::string known_type_names() {
    std::string list;
    for (const TypeName &t : kTypeNames) list += (list.empty() ? "" : ", ") + std::string(t.name);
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
        axes[0] = static_cast<float>(r.number(node));
        return axes;
    }
    const toml::array &a = r.array(node);
    if (a.empty() || a.size() > 3) r.fail(node, "expected one to three numbers");
    for (size_t i = 0; i < a.size(); ++i) axes[i] = static_cast<float>(r.number(*a.get(i)));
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

bool parse_float(const std::string &field, float &out) {
    const char *begin = field.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    char *end = nullptr;
    errno = 0;
    out = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
    return *end == '\0';
}

// Samples for a replayed signal: one reading per line, one to three numbers separated by
// commas. Blank lines and '#' comments are skipped, and so is a header line before the first
// sample.
std::vector<std::array<float, 3>> read_samples(const std::string &path) {
    std::istringstream in(read_text_file(path, "sample file"));
    std::vector<std::array<float, 3>> samples;
    std::string line;
    int number = 0;
    bool header_allowed = true;
    while (std::getline(in, line)) {
        ++number;
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        std::array<float, 3> sample{};
        std::istringstream fields(line);
        std::string field;
        size_t count = 0;
        bool ok = true;
        while (ok && std::getline(fields, field, ',')) {
            ok = count < 3 && parse_float(field, sample[count]);
            ++count;
        }
        if (!ok || count == 0) {
            if (header_allowed) {
                header_allowed = false;
                continue;
            }
            throw InputError(path + ":" + std::to_string(number) +
                             ": expected one to three numbers separated by commas");
        }
        header_allowed = false;
        samples.push_back(sample);
    }
    if (samples.empty()) throw InputError(path + ": no samples");
    return samples;
}

sim::Signal read_signal(TableReader &sensor, const toml::node &node) {
    TableReader r(sensor.table(node), sensor.path(), "signal");
    sim::Signal signal;
    std::string kind = "constant";
    if (const toml::node *k = r.optional("kind")) kind = r.text(*k);
    if (kind == "constant") {
        signal.kind = sim::SignalKind::Constant;
        if (const toml::node *v = r.optional("value")) signal.value = read_axes(r, *v);
        if (const toml::node *n = r.optional("noise")) {
            signal.noise = static_cast<float>(r.number(*n));
            if (signal.noise < 0) r.fail(*n, "noise is a standard deviation and cannot be negative");
        }
    } else if (kind == "ramp") {
        signal.kind = sim::SignalKind::Ramp;
        if (const toml::node *v = r.optional("start")) signal.value = read_axes(r, *v);
        if (const toml::node *s = r.optional("step")) signal.step = read_axes(r, *s);
    } else if (kind == "replay") {
        signal.kind = sim::SignalKind::Replay;
        const toml::node &file = r.required("file");
        signal.samples = read_samples(beside(r.path(), r.text(file)));
    } else {
        r.fail(*r.optional("kind"),
               "unknown signal kind '" + kind + "' (constant, ramp or replay)");
    }
    r.finish();
    return signal;
}

sim::SimSensor read_sensor(const toml::table &table, int position, const std::string &path) {
    TableReader r(table, path, "sensor");
    sim::SimSensor sensor;
    sensor.name = r.text(r.required("name"));
    sensor.type = read_type(r, r.required("type"));
    sensor.handle = position;
    if (const toml::node *n = r.optional("handle")) sensor.handle = r.int32(*n);
    if (const toml::node *n = r.optional("vendor")) sensor.vendor = r.text(*n);
    if (const toml::node *n = r.optional("range")) sensor.max_range = static_cast<float>(r.number(*n));
    if (const toml::node *n = r.optional("resolution"))
        sensor.resolution = static_cast<float>(r.number(*n));
    if (const toml::node *n = r.optional("silent")) sensor.silent = r.boolean(*n);
    auto delay_us = [&](const char *key, int32_t &out) {
        if (const toml::node *n = r.optional(key)) {
            out = r.int32(*n);
            if (out < 0) r.fail(*n, std::string(key) + " is negative (microseconds, 0 for none)");
        }
    };
    delay_us("min_delay_us", sensor.min_delay_us);
    delay_us("max_delay_us", sensor.max_delay_us);
    if (const toml::node *n = r.optional("signal")) sensor.signal = read_signal(r, *n);
    r.finish();
    return sensor;
}

void read_faults(TableReader &r, DeviceProfile &profile) {
    sim::Faults &f = profile.faults;
    auto int_key = [&](const char *key, int &out) {
        if (const toml::node *n = r.optional(key)) out = r.int32(*n);
    };
    int_key("lookup_error", profile.lookup_error);
    int_key("open_error", f.open_error);
    if (const toml::node *n = r.optional("open_no_device")) f.open_no_device = r.boolean(*n);
    if (const toml::node *n = r.optional("list_none")) f.list_none = r.boolean(*n);
    if (const toml::node *n = r.optional("list_count")) {
        f.list_count_set = true;
        f.list_count = r.int32(*n);
    }
    int_key("activate_fail_handle", f.activate_fail_handle);
    int_key("activate_errno", f.activate_errno);
    int_key("set_delay_error", f.set_delay_error);
    int_key("poll_fail_times", f.poll_fail_times);
    int_key("poll_fail_result", f.poll_fail_result);
    if (const toml::node *n = r.optional("foreign_type")) f.foreign_type = read_type(r, *n);
    int_key("foreign_every", f.foreign_every);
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
                long number = std::strtol(name.c_str(), &end, 10);
                if (name.empty() || *end != '\0')
                    outcomes.fail(result, "unknown sensor type '" + name + "' (a number, or one of " +
                                              known_type_names() + ")");
                code = static_cast<int>(number);
            }
            profile.calibration_outcomes.emplace_back(*code, outcomes.int32(result));
        }
    }
    r.finish();
}

DeviceProfile parse_profile(const std::string &text, const std::string &path) {
    toml::table root = parse_toml(text, path);
    TableReader r(root, path, "device profile");
    DeviceProfile profile;
    profile.source = path;
    if (const toml::node *sensors = r.optional("sensor")) {
        const toml::array &list = r.array(*sensors);
        int position = 0;
        for (const toml::node &entry : list) {
            ++position;
            profile.sensors.push_back(read_sensor(r.table(entry), position, path));
        }
    }
    if (const toml::node *faults = r.optional("faults")) {
        TableReader f(r.table(*faults), path, "faults");
        read_faults(f, profile);
    }
    if (const toml::node *calibration = r.optional("calibration")) {
        TableReader c(r.table(*calibration), path, "calibration");
        read_calibration(c, profile);
    }
    r.finish();
    return profile;
}

}  // namespace

std::optional<int> sensor_type_code(const std::string &name) {
    for (const TypeName &t : kTypeNames)
        if (name == t.name) return t.code;
    return std::nullopt;
}

DeviceProfile load_device_profile(const std::string &path) {
    return parse_profile(read_text_file(path, "device profile"), path);
}

DeviceProfile default_device_profile() {
    return parse_profile(kDefaultProfileText, "built-in phone");
}

void apply_device_profile(const DeviceProfile &profile) {
    if (profile.lookup_error != 0) {
        if (!hw_stub_set_lookup_error)
            throw InputError(profile.source +
                             ": lookup_error needs the stand-in libhardware.so, and the one "
                             "loaded has no hw_stub_set_lookup_error");
        hw_stub_set_lookup_error(profile.lookup_error);
    }
    sim::configure(profile.sensors, profile.faults);
}

}  // namespace kivhost
