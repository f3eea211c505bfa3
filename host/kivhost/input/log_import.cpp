// Reading the module's log texts back into sensors, readings and board tests.
#include "input/log_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "common/atomic_file.h"
#include "common/bounds.h"
#include "common/errors.h"
#include "common/visible_text.h"
#include "input/parameter_keys.h"
#include "input/plan_writer.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

// The text between `open` and `close` after `from`, or nullopt.
std::optional<std::string> between(std::string_view line, size_t from, std::string_view open,
                                   std::string_view close, size_t *end = nullptr) {
    // Both searches run forward, so the result is the shortest text after the first `open` at or
    // past `from`. A missing `open` or `close` gives nullopt, while two adjacent delimiters give
    // an empty string, which still counts as found.
    size_t a = line.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    size_t b = line.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    // Set only on success, one past `close`, so a caller may use it only after checking the
    // returned value.
    if (end) *end = b + close.size();
    return std::string(line.substr(a, b - a));
}

// A number as the module writes one with %5.5f ("-0.50000", "nan", "-inf"): kept as text, so
// the replay and the plan carry it exactly. Anything else (hex, exponents) is no such number,
// and TOML would not read all of them alike.
bool is_number(const std::string &text) {
    // One leading sign is dropped before the words are compared, so "-inf" and "+nan" pass as well
    // as "inf".
    std::string_view t = text;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t == "nan" || t == "inf") return true;
    size_t digits = 0, dots = 0;
    for (char c : t) {
        if (c == '.') {
            // A dot needs a digit before it and may occur once: ".5" and "1.2.3" are refused here,
            // "5." by the last test below.
            if (++dots > 1 || digits == 0) return false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else {
            return false;
        }
    }
    // The digit count is tested first because it also covers empty text and a lone sign, on which
    // back() would be undefined.
    return digits > 0 && t.back() != '.';
}

// "key=value" fields in order after `from`, as "x(min=-0.5,max=0.5)" or "x=1, y=2" hold them.
std::vector<std::string> values_after(std::string_view line, size_t from, std::string_view key) {
    // Collects every value of `key` to the end of the line, each ending at a comma, a closing
    // bracket or the line's end. With "x(min=-0.5,max=0.5)" the key "min=" gives "-0.5", while the
    // bare key "=" gives both numbers.
    std::vector<std::string> out;
    size_t at = from;
    for (;;) {
        size_t k = line.find(key, at);
        if (k == std::string_view::npos) break;
        size_t start = k + key.size();
        size_t stop = line.find_first_of(",)", start);
        if (stop == std::string_view::npos) stop = line.size();
        std::string value(line.substr(start, stop - start));
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
        out.push_back(value);
        // The search resumes at the delimiter rather than past it; `start` already lies beyond the
        // key, so each round moves forward and the loop ends.
        at = stop;
    }
    return out;
}

// Builds the phone from the log one line at a time. line() sorts each text into a board test, a
// bring-up entry, an enabled sensor, a limitation or a reading, and finish() joins what was
// gathered. Sensors are keyed by display name while the log runs; HAL names and types are attached
// as they turn up. Lines must come in log order, because the state left by earlier ones decides
// what later ones mean, and finish() moves the results out, so it is called once, last.
class Importer {
  public:
    explicit Importer(std::string path) : path_(std::move(path)) {}

    void line(std::string_view text, int number) {
        // Kept for the error messages of the methods called below.
        number_ = number;
        if (text.find("run pcba start") != std::string_view::npos) {
            // A new start also closes a test whose finish line never came, so its limits are kept
            // rather than mixed into the next one.
            finish_board_test();
            in_board_test_ = true;
            board_ = TestItem{};
            board_sensor_.clear();
            return;
        }
        if (text.find("run pcba finished") != std::string_view::npos) {
            finish_board_test();
            return;
        }
        // The tests from here on go from the more specific text to the less specific one, and each
        // match returns, so a line has one meaning. A line that matches none is ignored.
        size_t end = 0;
        if (auto name = between(text, 0, "sensor(", "), type(", &end);
            name && text.find("activate success", end) != std::string_view::npos) {
            // `end` lies just past "), type(", which is 8 characters long; going back 7 puts
            // "type(" within reach again so that the code inside its brackets can be cut out.
            auto type = between(text, end - 7, "type(", ")");
            long long code = type && is_number(*type) ? std::strtoll(type->c_str(), nullptr, 10) : 0;
            // The range is checked on the wider type before the cast to int. A code that is no
            // number became 0 above and is left out like any that is not positive.
            if (code > 0 && code <= INT32_MAX) full_names_.push_back({*name, static_cast<int>(code)});
            return;
        }
        if (auto display = between(text, 0, "start sensor(", ") enable")) {
            // The first sensor enabled during a board test stands in as its sensor until a
            // limitation line names one.
            if (in_board_test_ && board_sensor_.empty()) board_sensor_ = *display;
            last_enabled_ = *display;
            return;
        }
        if (auto full = between(text, 0, "sensor(", ") enable success")) {
            // This line carries only the HAL's name, so it is tied to the sensor of the latest
            // start line: "start sensor(Acc) enable" followed by "sensor(abc) enable success"
            // names Acc "abc". Without an earlier start there is nothing to tie it to.
            if (!last_enabled_.empty()) sensor(last_enabled_).name = *full;
            return;
        }
        if (auto display = between(text, 0, "limitation for sensor(", "): ", &end)) {
            limitation(*display, text, end);
            return;
        }
        if (auto display = between(text, 0, "from sensor(", ") received data: ", &end)) {
            received(*display, text, end);
        }
    }

    ImportedLog finish() {
        // A log cut off inside a board test still yields that test. It must run before the sensors
        // are joined, since it may add one.
        finish_board_test();
        // The phone's list as the log shows it; sensors it names nowhere else come last.
        ImportedLog out;
        for (const auto &[name, type] : full_names_) {
            // The HAL name is the surer match and is tried first; the type is a fallback for
            // sensors still without a name.
            auto same = std::find_if(sensors_.begin(), sensors_.end(),
                                     [&name = name](const ImportedSensor &s) { return s.name == name; });
            // A sensor whose HAL name the log never showed is known by its type.
            if (same == sensors_.end())
                same = std::find_if(sensors_.begin(), sensors_.end(), [&type = type](const ImportedSensor &s) {
                    return s.name.empty() && s.type == type;
                });
            if (same != sensors_.end()) {
                same->name = name;
                same->type = type;
                // The entry is moved out and then erased, so a second listed sensor of the same
                // type cannot claim the same readings.
                out.sensors.push_back(std::move(*same));
                sensors_.erase(same);
            } else {
                // Listed at bring-up but not seen otherwise: it keeps its place in the list, with
                // no samples, and is written as silent.
                ImportedSensor s;
                s.name = name;
                s.type = type;
                out.sensors.push_back(std::move(s));
            }
        }
        for (ImportedSensor &s : sensors_) {
            if (s.name.empty()) s.name = s.display;
            out.sensors.push_back(std::move(s));
        }
        // A sensor's replay holds what its board tests read, in order; a sensor without one
        // replays the readings it reported.
        for (ImportedSensor &s : out.sensors) {
            // Replacing the samples keeps `axes` right, because add_sample holds both lists of a
            // sensor to the same number of values.
            auto tested = tested_.find(s.display);
            if (tested != tested_.end() && !tested->second.empty()) s.samples = tested->second;
        }
        out.board_tests = std::move(boards_);
        if (out.sensors.empty()) throw InputError(path_ + ": no sensor of the module found in the log");
        return out;
    }

  private:
    // Finds the sensor by display name or adds it, with the type of a known kind and 0 otherwise.
    // The reference points into sensors_, so another call that adds a sensor may invalidate it;
    // fetch it again after such a call.
    ImportedSensor &sensor(const std::string &display) {
        for (ImportedSensor &s : sensors_)
            if (s.display == display) return s;
        ImportedSensor s;
        s.display = display;
        if (const SensorKind *k = sensor_kind_by_display(display)) s.type = k->code;
        sensors_.push_back(s);
        return sensors_.back();
    }

    // Checks a reading and appends it to `to`, which is either the sensor's own samples or its
    // board-test readings. Whatever the list, `s` carries the axis count.
    void add_sample(ImportedSensor &s, std::vector<std::string> values, std::vector<std::vector<std::string>> &to) {
        for (const std::string &v : values) {
            double value = std::strtod(v.c_str(), nullptr);
            // Only finite values are held to the float range; "nan" and "inf" are readings the
            // module can write and pass through.
            if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
                throw InputError(path_ + ":" + std::to_string(number_) + ": sensor(" + printable(s.display) +
                                 ") reads " + printable(v) + ", beyond the range of a float that a replay holds");
        }
        // Tested before the append, so a list can reach the bound but not exceed it.
        if (to.size() >= bounds::kReplaySamples)
            throw InputError(path_ + ":" + std::to_string(number_) + ": sensor(" + printable(s.display) +
                             ") has more than " + std::to_string(bounds::kReplaySamples) +
                             " readings, more than a replay may hold");
        // The first reading fixes the axis count, and later ones must agree, since one replay file
        // has one set of columns. The callers let through only 1 or 3 values.
        if (s.axes == 0) s.axes = static_cast<int>(values.size());
        if (static_cast<int>(values.size()) != s.axes) {
            throw InputError(path_ + ":" + std::to_string(number_) + ": sensor(" + printable(s.display) + ") has " +
                             std::to_string(values.size()) + " values here and " + std::to_string(s.axes) +
                             " before");
        }
        to.push_back(std::move(values));
    }

    // Takes both the limits and the measured values from one line: what precedes "data(" holds min
    // and max, what follows holds the reading. Without "data(" the line only makes the sensor
    // known.
    void limitation(const std::string &display, std::string_view text, size_t from) {
        ImportedSensor &s = sensor(display);
        size_t data = text.find("data(", from);
        if (data == std::string_view::npos) return;
        // Cutting the view at "data(" keeps the two halves apart; offsets in `limits` start again
        // from 0.
        std::string_view limits = text.substr(from, data - from);
        std::vector<std::string> mins = values_after(limits, 0, "min="), maxs = values_after(limits, 0, "max=");
        std::vector<std::string> values = values_after(text, data, "=");
        // The three lists must agree in length, either 1 or 3, so the indexing below cannot run
        // past any of them.
        bool single = values.size() == 1 && mins.size() == 1 && maxs.size() == 1;
        bool triple = values.size() == 3 && mins.size() == 3 && maxs.size() == 3;
        if ((!single && !triple) || !std::all_of(values.begin(), values.end(), is_number) ||
            !std::all_of(mins.begin(), mins.end(), is_number) || !std::all_of(maxs.begin(), maxs.end(), is_number))
            throw InputError(path_ + ":" + std::to_string(number_) + ": a limitation line that cannot be read");
        if (in_board_test_) {
            board_sensor_ = display;
            // Each attempt in a test prints its limits again; clearing first leaves those of the
            // last attempt instead of piling up duplicate keys. Outside a board test the limits
            // are not kept, only the reading.
            board_.params.clear();
            if (single) {
                board_.params = {{"max_limit", maxs[0]}, {"min_limit", mins[0]}};
            } else {
                const char *axes[] = {"x", "y", "z"};
                for (int i = 0; i < 3; ++i) {
                    board_.params.emplace_back(std::string(axes[i]) + "_max_limit", maxs[i]);
                    board_.params.emplace_back(std::string(axes[i]) + "_min_limit", mins[i]);
                }
            }
        }
        // Remembered so that received() can recognise the report of this same reading. A further
        // attempt overwrites it, so only the last one is waited for.
        pending_result_[display] = values;
        add_sample(s, values, tested_[display]);
    }

    void received(const std::string &display, std::string_view text, size_t from) {
        ImportedSensor &s = sensor(display);
        std::vector<std::string> values = values_after(text, from, "=");
        if ((values.size() != 1 && values.size() != 3) || !std::all_of(values.begin(), values.end(), is_number))
            throw InputError(path_ + ":" + std::to_string(number_) + ": a received-data line that cannot be read");
        // A board test reports its last attempt's reading again; it is no new reading.
        auto pending = pending_result_.find(display);
        // Compared as text, exactly as the log wrote it. The entry is erased once matched, so a
        // second equal reading counts as a new one and is kept.
        if (pending != pending_result_.end() && pending->second == values) {
            pending_result_.erase(pending);
            return;
        }
        add_sample(s, values, s.samples);
    }

    // Files the open board test under its sensor. Clearing the flag first makes a repeated call do
    // nothing, which lets line() and finish() call it freely.
    void finish_board_test() {
        if (!in_board_test_) return;
        in_board_test_ = false;
        // A test that showed neither an enabled sensor nor limits has nothing to run again and is
        // dropped.
        if (board_sensor_.empty()) return;
        const SensorKind *k = sensor_kind_by_display(board_sensor_);
        // Item names are unique within a plan: a sensor tested twice has "... board test 2".
        std::string name = board_sensor_ + " board test";
        int count = ++board_tests_of_[board_sensor_];
        board_.name = count == 1 ? name : name + " " + std::to_string(count);
        board_.subcmd = "pcba";
        // A display name with no known kind is passed on as the type; write_imported then marks
        // the item so that the plan accepts it.
        board_.params.emplace_back("type", k ? k->prefix : board_sensor_);
        // Sorting by key gives the plan a fixed order, here max_limit, min_limit, type for a
        // single value.
        std::sort(board_.params.begin(), board_.params.end());
        // Called for its side effect: the sensor under test must be in the phone even if no
        // reading of it was logged.
        sensor(board_sensor_);
        boards_.push_back(board_);
    }

    std::string path_;
    int number_ = 0;
    std::vector<ImportedSensor> sensors_;
    std::vector<std::pair<std::string, int>> full_names_;  // from the bring-up, in list order
    // Readings taken from limitation lines, by display name; they take precedence over
    // ImportedSensor::samples in finish().
    std::map<std::string, std::vector<std::vector<std::string>>> tested_;
    // The latest limitation reading of each display name, until a received line repeats it.
    std::map<std::string, std::vector<std::string>> pending_result_;
    std::vector<TestItem> boards_;
    std::map<std::string, int> board_tests_of_;
    bool in_board_test_ = false;
    TestItem board_;
    // board_sensor_ belongs to the open test and is cleared at each start; last_enabled_ carries
    // on across tests.
    std::string board_sensor_, last_enabled_;
};

// A number of the log in the shortest text that reads back as the same double ("-007.5" is
// "-7.5", a 26-digit one "1.2345678901234568e+25"), which TOML and the replay both read;
// "nan" and "inf" as they are.
std::string normalised_number(const std::string &text) {
    double value = std::strtod(text.c_str(), nullptr);
    // The sign of a nan is dropped, while that of an infinity is kept.
    if (!std::isfinite(value)) return std::isnan(value) ? "nan" : value < 0 ? "-inf" : "inf";
    // Ample for the shortest form of a double, which takes at most 24 characters; the original
    // text is only a fallback.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : text;
}

// A replay file name for each sensor, unique whatever the case: "acc.csv", then "acc-2.csv" for
// a sensor whose name differs only in case or punctuation.
std::vector<std::string> replay_names(const std::vector<ImportedSensor> &sensors) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const ImportedSensor &s : sensors) {
        std::string stem;
        for (char c : s.display)
            stem += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
        // Sensors known only from the bring-up list have no display name.
        if (stem.empty()) stem = "sensor";
        std::string name = stem + ".csv";
        for (int n = 2; taken.count(name) || name == "phone.toml"; ++n) name = stem + "-" + std::to_string(n) + ".csv";
        taken.insert(name);
        // One name per sensor, silent ones included, so that names[i] belongs to sensors[i] in
        // write_imported.
        names.push_back(name);
    }
    return names;
}

}  // namespace

ImportedLog import_log(const std::string &text, const std::string &path) {
    Importer importer(path);
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may lack its newline; `at` then lands past the end and the loop stops.
        // Empty text runs no line, and finish() throws.
        if (end == std::string::npos) end = text.size();
        importer.line(std::string_view(text).substr(at, end - at), ++number);
        at = end + 1;
    }
    return importer.finish();
}

namespace {

// The serial of a frame's line ("... [kivhost] unit start: SN-0416"), wherever the host's
// prefix puts it; nullopt for any other line.
std::optional<std::string> frame_serial(std::string_view line, std::string_view step) {
    std::string mark = std::string(kUnitMarkHead) + std::string(step) + ": ";
    size_t at = line.find(mark);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view serial = line.substr(at + mark.size());
    while (!serial.empty() && std::isspace(static_cast<unsigned char>(serial.back()))) serial.remove_suffix(1);
    return std::string(serial);
}

// A folder name for a serial: the station's serials are safe as they are; any other byte
// becomes '_', and a name already taken gets "-run2", "-run3" (a unit tested again).
std::string unit_name(const std::string &serial, std::set<std::string> &taken) {
    std::string stem;
    for (char c : serial)
        stem += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ? c : '_';
    if (stem.empty() || stem[0] == '.' || stem[0] == '-') stem.insert(0, "unit_");
    std::string name = stem;
    for (int n = 2; taken.count(name); ++n) name = stem + "-run" + std::to_string(n);
    taken.insert(name);
    return name;
}

}  // namespace

std::vector<ImportedUnit> import_units(const std::string &text, const std::string &path) {
    std::vector<ImportedUnit> units;
    std::optional<Importer> importer;
    std::set<std::string> taken;
    auto close_unit = [&](bool ended) {
        if (!importer) return;
        units.back().ended = ended;
        try {
            units.back().log = importer->finish();
        } catch (const InputError &) {
            // A unit without the module's texts (a run the module never answered): no phone.
        }
        importer.reset();
    };
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        ++number;
        if (auto serial = frame_serial(line, kUnitStartStep)) {
            close_unit(false);
            ImportedUnit unit;
            unit.serial = *serial;
            unit.name = unit_name(*serial, taken);
            unit.start_line = number;
            units.push_back(std::move(unit));
            importer.emplace(path);
            continue;
        }
        if (frame_serial(line, kUnitEndStep)) {
            close_unit(true);
            continue;
        }
        // Lines outside every frame (a run without a serial) belong to no unit.
        if (importer) importer->line(line, number);
    }
    close_unit(false);
    return units;
}

void write_imported(const ImportedLog &log, const std::string &dir, const std::vector<NamedFile> &inputs) {
    write_imported_files(imported_files(log, dir, inputs));
}

ImportedFiles imported_files(const ImportedLog &log, const std::string &dir, const std::vector<NamedFile> &inputs) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw InputError("cannot write into '" + dir + "': " + std::strerror(ENOTDIR));
    // Every file is made before any is written: what kivhost would refuse to read is refused here.
    std::vector<std::pair<std::string, std::string>> files;  // name, text
    std::string profile = "# A phone rebuilt from a station's log by kivhost import-log: each sensor replays\n"
                          "# the readings the log shows for it.\n";
    std::vector<std::string> names = replay_names(log.sensors);
    int handle = 0;
    for (size_t i = 0; i < log.sensors.size(); ++i) {
        const ImportedSensor &s = log.sensors[i];
        profile += "\n[[sensor]]\nname = " + toml_string(s.name) + "\nhandle = " + std::to_string(++handle) +
                   "\ntype = " + std::to_string(s.type) + "\n";
        if (s.samples.empty()) {
            profile += "silent = true          # no reading of it in the log\n";
            continue;
        }
        std::string csv = s.axes == 1 ? "value\n" : "x,y,z\n";
        for (const auto &sample : s.samples) {
            for (size_t v = 0; v < sample.size(); ++v) csv += (v ? "," : "") + normalised_number(sample[v]);
            csv += '\n';
        }
        if (csv.size() > bounds::kReplayBytes)
            throw InputError("the readings of sensor(" + printable(s.display) + ") would make a replay of " +
                             std::to_string(csv.size() >> 20) + " MiB, above the " +
                             std::to_string(bounds::kReplayBytes >> 20) + " MiB a replay may be");
        files.emplace_back(names[i], std::move(csv));
        profile += "signal = { kind = \"replay\", file = " + toml_string(names[i]) + " }\n";
    }
    profile += "\n[calibration]\nlibrary = \"default\"\n";
    std::string plan = "# The board tests of a station's log with the limits it shows, rebuilt by kivhost\n"
                       "# import-log; run them on phone.toml beside this file.\nname = \"imported\"\n";
    for (const TestItem &item : log.board_tests) {
        plan += "\n[[item]]\nname = " + toml_string(item.name) + "\nsubcmd = \"pcba\"\n";
        ParamList params;
        for (const auto &[key, value] : item.params) params.emplace_back(key, key == "type" ? value : normalised_number(value));
        // What a plan would refuse (a type no sensor has, limits that are no finite number or
        // a low above its high) is what the line ran: passed on as written.
        if (auto problem = parameter_value_problem(params))
            plan += "allow_unknown_params = true  # as the log shows it: " + toml_string(problem->message) + "\n";
        plan += "[item.params]\n";
        for (const auto &[key, value] : params) {
            bool number = key != "type" && std::isfinite(std::strtod(value.c_str(), nullptr));
            plan += key + " = " + (number ? value : toml_string(value)) + "\n";
        }
    }
    for (const auto &[what, text] : {std::pair{"device profile", &profile}, std::pair{"test plan", &plan}}) {
        if (text->size() > bounds::kTomlBytes)
            throw InputError("the log's " + std::string(what) + " would be " + std::to_string(text->size() >> 20) +
                             " MiB, above the " + std::to_string(bounds::kTomlBytes >> 20) + " MiB that kivhost reads");
    }
    files.emplace_back("phone.toml", std::move(profile));
    // A plan needs an item: a log without a board test gives the phone alone.
    if (!log.board_tests.empty()) files.emplace_back("board-tests.toml", std::move(plan));
    std::vector<NamedFile> outputs;
    for (const auto &[name, text] : files) outputs.push_back({dir + "/" + name, "'" + dir + "/" + name + "'", ""});
    check_records_overwrite_nothing(outputs, inputs);
    return ImportedFiles{dir, std::move(files)};
}

void write_imported_files(const ImportedFiles &imported) {
    const std::string &dir = imported.dir;
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        // The folders on the way, for a unit's folder inside DIR.
        std::string part = dir.substr(0, slash);
        if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            throw OutputError("cannot make folder '" + part + "': " + std::strerror(errno));
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw OutputError("cannot make folder '" + dir + "': " + std::strerror(errno));
    for (const auto &[name, text] : imported.files)
        AtomicFile(dir + "/" + name, name.size() > 4 && name.substr(name.size() - 4) == ".csv" ? "replay"
                                     : name == "phone.toml" ? "device profile" : "test plan")
            .write(text);
}

}  // namespace kivhost
