// A station's settings in a file (`kivhost station --config station.toml`), so that a station
// starts with its plan alone: each key is one of the station's options, named as the option is
// without its dashes, '_' for '-' (serial_pattern = "SN-[0-9]{4}"). The plan is never among
// them: its SHA-256 is part of every run's identity, and it is named where the station starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kivhost {

struct StationSetting {
    std::string key;    // "serial_pattern"
    std::string text;   // the value as the option reads it; a relative path found beside the file
    std::string where;  // "station.toml:3:1"
    bool boolean = false;
};

// Reads the file's settings. `known` are the keys it may hold; an unknown
// one is refused with the nearest known one. `is_path(key, text)` says which values are files,
// found beside the station file when relative. Throws InputError.
std::vector<StationSetting> read_station_file(const std::string &path, const std::vector<std::string> &known,
                                              const std::function<bool(const std::string &, const std::string &)> &is_path);

}  // namespace kivhost
