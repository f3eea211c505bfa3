// Reading a station file: every key a station option, every value a scalar.
#include "input/station_file.h"

#include <algorithm>

#include "common/errors.h"
#include "input/parameter_keys.h"
#include "input/toml_input.h"

namespace kivhost {

// Turns the top level of a TOML file into a flat list of settings and throws at the first entry it
// refuses. Each entry meets the checks in a fixed order: the reserved keys, the known keys, then
// the shape of its value. What passes is converted to text and, where is_path says so, joined to
// the directory of the station file.
std::vector<StationSetting> read_station_file(const std::string &path, const std::vector<std::string> &known,
                                              const std::function<bool(const std::string &, const std::string &)> &is_path) {
    toml::table root = read_toml_file(path, "station file");
    std::vector<StationSetting> settings;
    for (auto &&[name, value] : root) {
        StationSetting s;
        s.key = std::string(name.str());
        s.where = where(name, value, path);
        // Tested before the known list, so these two keys get their own explanation rather than
        // the one for an unknown setting.
        if (s.key == "plan" || s.key == "file")
            throw InputError(s.where + ": the plan is no station setting: name it where the station starts "
                                       "(kivhost station PLAN.toml --config FILE), as its SHA-256 is part of every "
                                       "run's identity");
        if (std::find(known.begin(), known.end(), s.key) == known.end()) {
            std::string message = s.where + ": unknown station setting '" + printable(s.key) + "'";
            if (auto near = closest_key(s.key, known)) message += " (did you mean '" + *near + "'?)";
            throw InputError(message);
        }
        if (value.is_table() || value.is_array())
            throw InputError(s.where + ": " + s.key + " must be a string, a number or a boolean");
        s.boolean = value.is_boolean();
        s.text = scalar_text(value, path);
        // With the file at conf/station.toml, the value out.csv becomes conf/out.csv. A path
        // without a slash has no directory to prepend, so the text stays as written.
        size_t slash = path.rfind('/');
        if (!s.text.empty() && s.text[0] != '/' && slash != std::string::npos && is_path(s.key, s.text))
            s.text = path.substr(0, slash + 1) + s.text;
        settings.push_back(std::move(s));
    }
    return settings;
}

}  // namespace kivhost
