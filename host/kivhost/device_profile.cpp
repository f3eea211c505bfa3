// Device profiles in TOML: parsing, the built-in phone, and handing them to the simulated HAL.
#include "device_profile.h"

#include <hardware/vorn_sensors.h>
#include <hw_stub.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "host_limits.h"
#include "toml_input.h"

// A libhardware.so other than ours has no fault control; weak references let kivhost still
// start with one and refuse only a profile that needs the control.
#pragma weak hw_stub_set_lookup_error

namespace kivhost {

// A const array at namespace scope is local to its source file unless declared extern, so its
// definition needs external linkage too. It must end in a NUL, because default_device_profile
// turns it into a std::string without a length.
extern const char kDefaultProfileText[];  // profiles/good-phone.toml, compiled in

namespace {

// A sensor type name that a profile may write in place of its number.
struct TypeName {
    const char *name;
    int code;
};

// Serves both the lookup and the list in error messages, so a new entry shows up in both. Types
// without an entry can still be given by number.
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

// An integer is taken without a look at the table, which lets a profile use types that have no
// name here. Nothing is returned after fail, so this relies on fail not coming back.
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
    // Must come before the loop, which writes into exactly three slots. [1, 2] gives {1, 2, 0},
    // and an empty array is refused rather than read as zeros.
    if (a.empty() || a.size() > 3) r.fail(node, "expected one to three numbers");
    for (size_t i = 0; i < a.size(); ++i) axes[i] = r.single(*a.get(i));
    return axes;
}

// Keeps the trailing slash so that a file name can be appended directly: "p/a.toml" gives "p/",
// and "a.toml" gives an empty text, which means the current folder.
std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

// Resolves a file named in a profile against the profile's folder instead of the current one:
// "walk.csv" in "p/a.toml" becomes "p/walk.csv". Absolute and empty names pass unchanged.
std::string beside(const std::string &profile_path, const std::string &file) {
    if (file.empty() || file[0] == '/') return file;
    return directory_of(profile_path) + file;
}

// One field of a sample line as a float; empty when it is one, else what is wrong with it.
// "nan" and "inf" are taken as written (a broken sensor is worth replaying); a finite value a
// float cannot hold is refused rather than turned into infinity.
std::string parse_sample_field(std::string_view field, float &out) {
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    // Lines are split at the newline alone, so a file with CRLF endings leaves a carriage return
    // on its last field.
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t' || field.back() == '\r'))
        field.remove_suffix(1);
    if (field.empty()) return "an empty field";
    // strtod needs a terminating NUL, which a view into the middle of a line does not have.
    std::string text(field);
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // be mistaken for its result.
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // The whole field must be consumed: "1.5x" stops after three characters and is refused.
    if (end != text.c_str() + text.size()) return "'" + text + "' is not a number";
    if (std::isfinite(value) && (std::fabs(value) > FLT_MAX || (errno == ERANGE && value != 0)))
        return text + " is beyond the range of a float";
    out = static_cast<float>(value);
    return "";
}

// Decides whether a first line is a header or a sample. A field such as 1e39 counts as a number
// although it does not fit a float, so the line is treated as a sample and read_samples reports
// the range problem instead of skipping it.
bool holds_a_number(std::string_view line) {
    size_t at = 0;
    // The equality lets the empty field after a trailing comma be looked at too; the step past the
    // last field then makes `at` size + 1 and ends the loop.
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

// Samples for a replayed signal: one reading per line, one to three numbers separated by
// commas. Blank lines and '#' comments are skipped, and so is a header before the first
// sample: a line in which no field is a number.
std::vector<std::array<float, 3>> read_samples(const std::string &path) {
    std::string text = read_input_file(path, "sample file", limits::kReplayBytes);
    std::vector<std::array<float, 3>> samples;
    size_t at = 0;
    int number = 0;
    bool header_allowed = true;
    // Captures `number` by reference, so a message names the line being read at the moment of the
    // throw.
    auto refuse = [&](const std::string &what) {
        return InputError(path + ":" + std::to_string(number) + ": " + what);
    };
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line needs no newline at its end.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        ++number;
        // Comes before comments are skipped, so a NUL inside a comment is refused too.
        if (line.find('\0') != std::string_view::npos) throw refuse("a NUL byte in the line");
        size_t first = line.find_first_not_of(" \t\r");
        // Skipped lines leave header_allowed as it is, so a header may still follow opening
        // comments.
        if (first == std::string_view::npos || line[first] == '#') continue;
        // Only one header is accepted. In a file that starts "x,y" then "m,n", the first line is
        // skipped and the second is refused as a bad sample.
        if (header_allowed && !holds_a_number(line)) {
            header_allowed = false;
            continue;
        }
        header_allowed = false;
        std::array<float, 3> sample{};
        size_t count = 0, from = 0;
        for (;;) {
            size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) comma = line.size();
            // Has to precede the parse, which would otherwise write to sample[3], past the array.
            // "1,2,3,4" is refused when its fourth field is reached.
            if (count == 3) throw refuse("more than three numbers");
            std::string problem = parse_sample_field(line.substr(from, comma - from), sample[count]);
            if (!problem.empty())
                throw refuse("expected one to three numbers separated by commas: " + problem);
            ++count;
            // Tests for the end of the line rather than for the last number, so "1,2," goes round
            // once more and fails on an empty field.
            if (comma == line.size()) break;
            from = comma + 1;
        }
        // Tested before the push, so a file with exactly the limit is accepted.
        if (samples.size() >= limits::kReplaySamples)
            throw refuse("more than " + std::to_string(limits::kReplaySamples) + " samples");
        samples.push_back(sample);
    }
    // A file of comments, or of a header alone, is refused here, so a replayed signal has at least
    // one sample.
    if (samples.empty()) throw InputError(path + ": no samples");
    return samples;
}

// Picks the signal's kind first and then looks up just the keys that belong to it. A key left out
// keeps the default of sim::Signal.
sim::Signal read_signal(TableReader &sensor, const toml::node &node) {
    TableReader r(sensor.table(node), sensor.path(), "signal");
    sim::Signal signal;
    std::string kind = "constant";
    if (const toml::node *k = r.optional("kind")) kind = r.text(*k);
    if (kind == "constant") {
        signal.kind = sim::SignalKind::Constant;
        if (const toml::node *v = r.optional("value")) signal.value = read_axes(r, *v);
        if (const toml::node *n = r.optional("noise")) {
            signal.noise = r.single(*n);
            if (signal.noise < 0) r.fail(*n, "noise is a standard deviation and cannot be negative");
        }
    } else if (kind == "ramp") {
        signal.kind = sim::SignalKind::Ramp;
        // A ramp keeps its start in the field that a constant uses for its fixed value.
        if (const toml::node *v = r.optional("start")) signal.value = read_axes(r, *v);
        if (const toml::node *s = r.optional("step")) signal.step = read_axes(r, *s);
    } else if (kind == "replay") {
        signal.kind = sim::SignalKind::Replay;
        const toml::node &file = r.required("file");
        signal.samples = read_samples(beside(r.path(), r.text(file)));
    } else {
        // The dereference holds because a missing kind defaults to "constant" and took the first
        // branch, so the key is present whenever this line is reached.
        r.fail(*r.optional("kind"),
               "unknown signal kind '" + kind + "' (constant, ramp or replay)");
    }
    r.finish();
    return signal;
}

// Name and type are required; other keys left out keep the defaults of sim::SimSensor, except the
// handle, which comes from the sensor's place in the file.
sim::SimSensor read_sensor(const toml::table &table, int position, const std::string &path) {
    TableReader r(table, path, "sensor");
    sim::SimSensor sensor;
    sensor.name = r.text(r.required("name"));
    sensor.type = read_type(r, r.required("type"));
    // parse_profile counts from 1, so the first sensor gets handle 1 unless the profile sets its
    // own.
    sensor.handle = position;
    if (const toml::node *n = r.optional("handle")) sensor.handle = r.int32(*n);
    if (const toml::node *n = r.optional("vendor")) sensor.vendor = r.text(*n);
    if (const toml::node *n = r.optional("range")) sensor.max_range = r.single(*n);
    if (const toml::node *n = r.optional("resolution"))
        sensor.resolution = r.single(*n);
    if (const toml::node *n = r.optional("silent")) sensor.silent = r.boolean(*n);
    // Shared by both delays: a missing key leaves the field untouched, and a negative value ends
    // the reading of the profile.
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

// Copies the faults that the table names into the profile; a fault not named keeps its default.
void read_faults(TableReader &r, DeviceProfile &profile) {
    sim::Faults &f = profile.faults;
    // Error codes are errno values, either sign; counts are what a test can wait through.
    constexpr int kErrno = 4095;
    auto int_key = [&](const char *key, int &out, int min, int max) {
        if (const toml::node *n = r.optional(key)) out = r.int_in(*n, min, max);
    };
    // Stored in the profile itself and not among the faults, because apply_device_profile hands it
    // over through a call of its own.
    int_key("lookup_error", profile.lookup_error, -kErrno, kErrno);
    int_key("open_error", f.open_error, -kErrno, kErrno);
    if (const toml::node *n = r.optional("open_no_device")) f.open_no_device = r.boolean(*n);
    if (const toml::node *n = r.optional("list_none")) f.list_none = r.boolean(*n);
    if (const toml::node *n = r.optional("list_count")) {
        // Sets a given count of 0 apart from a key left out.
        f.list_count_set = true;
        f.list_count = r.int_in(*n, -kErrno, limits::kMaxListCount);
    }
    int_key("activate_fail_handle", f.activate_fail_handle, INT_MIN, INT_MAX);
    int_key("activate_errno", f.activate_errno, 0, kErrno);
    int_key("set_delay_error", f.set_delay_error, -kErrno, kErrno);
    int_key("poll_fail_times", f.poll_fail_times, 0, INT_MAX);
    // Takes only 0 or a negative number, whereas the open and set_delay errors may have either
    // sign.
    int_key("poll_fail_result", f.poll_fail_result, -kErrno, 0);
    if (const toml::node *n = r.optional("foreign_type")) f.foreign_type = read_type(r, *n);
    int_key("foreign_every", f.foreign_every, 0, INT_MAX);
    r.finish();
}

void read_calibration(TableReader &r, DeviceProfile &profile) {
    if (const toml::node *n = r.optional("library")) {
        std::string library = r.text(*n);
        if (library.empty()) r.fail(*n, "library is empty (default, none, nosym or a path)");
        // The three keywords win over file names, so a library file called "none" beside the
        // profile has to be written "./none".
        bool keyword = library == "default" || library == "none" || library == "nosym";
        profile.calibration = keyword ? library : beside(r.path(), library);
    }
    if (const toml::node *n = r.optional("methods_null"))
        profile.calibration_methods_null = r.boolean(*n);
    if (const toml::node *n = r.optional("outcome")) {
        TableReader outcomes(r.table(*n), r.path(), "calibration outcomes");
        // The keys are sensor types chosen by the profile, not a fixed set, so the table is walked
        // instead of being asked for known names.
        for (auto &&[key, result] : outcomes.source()) {
            std::string name(key.str());
            // TOML keys are text, so type 5 arrives as "5": the name table is tried first, then a
            // decimal number.
            std::optional<int> code = sensor_type_code(name);
            if (!code) {
                char *end = nullptr;
                errno = 0;
                long long number = std::strtoll(name.c_str(), &end, 10);
                // The empty key needs its own test, since strtoll stops at its terminating NUL and
                // it would pass as 0. "5x" stops at the x and is refused.
                if (name.empty() || *end != '\0')
                    outcomes.fail(result, "unknown sensor type '" + name + "' (a number, or one of " +
                                              known_type_names() + ")");
                // Guards the cast below: 4294967297 fits a long long, but cut to 32 bits it would
                // become 1, the accelerometer. ERANGE covers numbers too long even for strtoll.
                if (errno == ERANGE || number < INT_MIN || number > INT_MAX)
                    outcomes.fail(result, "sensor type " + name + " does not fit in 32 bits");
                code = static_cast<int>(number);
            }
            profile.calibration_outcomes.emplace_back(*code, outcomes.int32(result));
        }
    }
    r.finish();
}

// Turns TOML text into a profile without touching the simulated HAL. `path` names the source in
// messages and is also the base for relative files. The sensor, faults and calibration tables are
// each optional, so a profile may list no sensors.
DeviceProfile parse_profile(const std::string &text, const std::string &path) {
    // The nodes used below belong to this table, so it has to live until the last one is read.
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

// Matches exactly, case included, so "Light" is not found. The empty result leaves it to the
// caller to try a number or to report the name.
std::optional<int> sensor_type_code(const std::string &name) {
    for (const TypeName &t : kTypeNames)
        if (name == t.name) return t.code;
    return std::nullopt;
}

DeviceProfile load_device_profile(const std::string &path) {
    return parse_profile(read_input_file(path, "device profile", limits::kTomlBytes), path);
}

DeviceProfile default_device_profile() {
    // The label holds no slash, so a relative file named in the built-in text would be looked up
    // from the current folder.
    return parse_profile(kDefaultProfileText, "built-in phone");
}

// The lookup error is dealt with first, so a profile that is refused for it throws before the
// simulated sensors are configured.
void apply_device_profile(const DeviceProfile &profile) {
    if (profile.lookup_error != 0) {
        // A weak function that no loaded library defines has a null address, so this test must
        // precede the call. With lookup_error 0 the control is not needed at all.
        if (!hw_stub_set_lookup_error)
            throw InputError(profile.source +
                             ": lookup_error needs the stand-in libhardware.so, and the one "
                             "loaded has no hw_stub_set_lookup_error");
        hw_stub_set_lookup_error(profile.lookup_error);
    }
    sim::configure(profile.sensors, profile.faults);
}

}  // namespace kivhost
