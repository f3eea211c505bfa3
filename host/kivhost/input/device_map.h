// A device map (`kivhost station --device-map map.toml`): which simulated phone each scanned unit
// is, so that one station rehearses a line's good, failing and retested units. Entries are
// tried in the file's order; the first whose serial pattern matches the whole serial gives the
// unit's profile, or its list of profiles by attempt (the first test on the first, the retest on
// the next, the last for every later one).
#pragma once

#include <string>
#include <vector>

namespace kivhost {

struct DeviceMapEntry {
    std::string serial;                 // the pattern, as --serial-pattern takes one
    std::vector<std::string> profiles;  // found beside the map when relative; never empty
    std::string where;                  // "map.toml:3:1" of the entry
};

struct DeviceMap {
    std::string path;
    std::vector<DeviceMapEntry> entries;
};

// Throws InputError.
DeviceMap load_device_map(const std::string &path);

}  // namespace kivhost
