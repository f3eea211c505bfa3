// Reading the module's log texts back into sensors, readings and board tests.
#include "input/log_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "common/errors.h"
#include "common/atomic_file.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

// The text between `open` and `close` after `from`, or nullopt.
std::optional<std::string> between(std::string_view line, size_t from, std::string_view open,
                                   std::string_view close, size_t *end = nullptr) {
    size_t a = line.find(open, from);
    if (a == std::string_view::npos) return std::nullopt;
    a += open.size();
    size_t b = line.find(close, a);
    if (b == std::string_view::npos) return std::nullopt;
    if (end) *end = b + close.size();
    return std::string(line.substr(a, b - a));
}

// A number as the module writes one with %5.5f ("-0.50000", "nan", "-inf"): kept as text, so
// the replay and the plan carry it exactly. Anything else (hex, exponents) is no such number,
// and TOML would not read all of them alike.
bool is_number(const std::string &text) {
    std::string_view t = text;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
    if (t == "nan" || t == "inf") return true;
    size_t digits = 0, dots = 0;
    for (char c : t) {
        if (c == '.') {
            if (++dots > 1 || digits == 0) return false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            ++digits;
        } else {
            return false;
        }
    }
    return digits > 0 && t.back() != '.';
}

// "key=value" fields in order after `from`, as "x(min=-0.5,max=0.5)" or "x=1, y=2" hold them.
std::vector<std::string> values_after(std::string_view line, size_t from, std::string_view key) {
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
        at = stop;
    }
    return out;
}

class Importer {
  public:
    explicit Importer(std::string path) : path_(std::move(path)) {}

    void line(std::string_view text, int number) {
        number_ = number;
        if (text.find("run pcba start") != std::string_view::npos) {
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
        size_t end = 0;
        if (auto name = between(text, 0, "sensor(", "), type(", &end);
            name && text.find("activate success", end) != std::string_view::npos) {
            auto type = between(text, end - 7, "type(", ")");
            long long code = type && is_number(*type) ? std::strtoll(type->c_str(), nullptr, 10) : 0;
            if (code > 0 && code <= INT32_MAX) full_names_.push_back({*name, static_cast<int>(code)});
            return;
        }
        if (auto display = between(text, 0, "start sensor(", ") enable")) {
            if (in_board_test_ && board_sensor_.empty()) board_sensor_ = *display;
            last_enabled_ = *display;
            return;
        }
        if (auto full = between(text, 0, "sensor(", ") enable success")) {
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
        finish_board_test();
        // The phone's list as the log shows it; sensors it names nowhere else come last.
        ImportedLog out;
        for (const auto &[name, type] : full_names_) {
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
                out.sensors.push_back(std::move(*same));
                sensors_.erase(same);
            } else {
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
            auto tested = tested_.find(s.display);
            if (tested != tested_.end() && !tested->second.empty()) s.samples = tested->second;
        }
        out.board_tests = std::move(boards_);
        if (out.sensors.empty()) throw InputError(path_ + ": no sensor of the module found in the log");
        return out;
    }

  private:
    ImportedSensor &sensor(const std::string &display) {
        for (ImportedSensor &s : sensors_)
            if (s.display == display) return s;
        ImportedSensor s;
        s.display = display;
        if (const SensorKind *k = sensor_kind_by_display(display)) s.type = k->code;
        sensors_.push_back(s);
        return sensors_.back();
    }

    void add_sample(ImportedSensor &s, std::vector<std::string> values, std::vector<std::vector<std::string>> &to) {
        if (s.axes == 0) s.axes = static_cast<int>(values.size());
        if (static_cast<int>(values.size()) != s.axes) {
            throw InputError(path_ + ":" + std::to_string(number_) + ": sensor(" + s.display + ") has " +
                             std::to_string(values.size()) + " values here and " + std::to_string(s.axes) +
                             " before");
        }
        to.push_back(std::move(values));
    }

    void limitation(const std::string &display, std::string_view text, size_t from) {
        ImportedSensor &s = sensor(display);
        size_t data = text.find("data(", from);
        if (data == std::string_view::npos) return;
        std::string_view limits = text.substr(from, data - from);
        std::vector<std::string> mins = values_after(limits, 0, "min="), maxs = values_after(limits, 0, "max=");
        std::vector<std::string> values = values_after(text, data, "=");
        bool single = values.size() == 1 && mins.size() == 1 && maxs.size() == 1;
        bool triple = values.size() == 3 && mins.size() == 3 && maxs.size() == 3;
        if ((!single && !triple) || !std::all_of(values.begin(), values.end(), is_number) ||
            !std::all_of(mins.begin(), mins.end(), is_number) || !std::all_of(maxs.begin(), maxs.end(), is_number))
            throw InputError(path_ + ":" + std::to_string(number_) + ": a limitation line that cannot be read");
        if (in_board_test_) {
            board_sensor_ = display;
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
        if (pending != pending_result_.end() && pending->second == values) {
            pending_result_.erase(pending);
            return;
        }
        add_sample(s, values, s.samples);
    }

    void finish_board_test() {
        if (!in_board_test_) return;
        in_board_test_ = false;
        if (board_sensor_.empty()) return;
        const SensorKind *k = sensor_kind_by_display(board_sensor_);
        board_.name = board_sensor_ + " board test";
        board_.subcmd = "pcba";
        board_.params.emplace_back("type", k ? k->prefix : board_sensor_);
        std::sort(board_.params.begin(), board_.params.end());
        sensor(board_sensor_);
        boards_.push_back(board_);
    }

    std::string path_;
    int number_ = 0;
    std::vector<ImportedSensor> sensors_;
    std::vector<std::pair<std::string, int>> full_names_;  // from the bring-up, in list order
    std::map<std::string, std::vector<std::vector<std::string>>> tested_;
    std::map<std::string, std::vector<std::string>> pending_result_;
    std::vector<TestItem> boards_;
    bool in_board_test_ = false;
    TestItem board_;
    std::string board_sensor_, last_enabled_;
};

std::string toml_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string file_name(const ImportedSensor &s) {
    std::string name;
    for (char c : s.display) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    return (name.empty() ? "sensor" : name) + ".csv";
}

}  // namespace

ImportedLog import_log(const std::string &text, const std::string &path) {
    Importer importer(path);
    size_t at = 0;
    int number = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        importer.line(std::string_view(text).substr(at, end - at), ++number);
        at = end + 1;
    }
    return importer.finish();
}

void write_imported(const ImportedLog &log, const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw InputError("cannot write into '" + dir + "': " + std::strerror(ENOTDIR));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw OutputError("cannot make folder '" + dir + "': " + std::strerror(errno));
    std::string profile = "# A phone rebuilt from a station's log by kivhost import-log: each sensor replays\n"
                          "# the readings the log shows for it.\n";
    int handle = 0;
    for (const ImportedSensor &s : log.sensors) {
        profile += "\n[[sensor]]\nname = " + toml_string(s.name) + "\nhandle = " + std::to_string(++handle) +
                   "\ntype = " + std::to_string(s.type) + "\n";
        if (s.samples.empty()) {
            profile += "silent = true          # no reading of it in the log\n";
            continue;
        }
        std::string csv = s.axes == 1 ? "value\n" : "x,y,z\n";
        for (const auto &sample : s.samples) {
            for (size_t i = 0; i < sample.size(); ++i) csv += (i ? "," : "") + sample[i];
            csv += '\n';
        }
        AtomicFile(dir + "/" + file_name(s), "replay").write(csv);
        profile += "signal = { kind = \"replay\", file = " + toml_string(file_name(s)) + " }\n";
    }
    profile += "\n[calibration]\nlibrary = \"default\"\n";
    std::string plan = "# The board tests of a station's log with the limits it shows, rebuilt by kivhost\n"
                       "# import-log; run them on phone.toml beside this file.\nname = \"imported\"\n";
    for (const TestItem &item : log.board_tests) {
        plan += "\n[[item]]\nname = " + toml_string(item.name) + "\nsubcmd = \"pcba\"\n[item.params]\n";
        for (const auto &[key, value] : item.params) {
            bool number = key != "type";
            plan += key + " = " + (number ? value : toml_string(value)) + "\n";
        }
    }
    AtomicFile(dir + "/phone.toml", "device profile").write(profile);
    AtomicFile(dir + "/board-tests.toml", "test plan").write(plan);
}

}  // namespace kivhost
