// Reading a device map: [[unit]] tables, each a serial pattern and a profile or a list of them.
#include "input/device_map.h"

#include <filesystem>

#include "common/errors.h"
#include "input/toml_input.h"

namespace kivhost {

// Turns the map's TOML into entries in file order, which a lookup by first match relies on. Each
// unit yields a serial pattern, at least one profile path and its own place in the file. The
// pattern is kept as text and not compiled here, and no profile is opened.
DeviceMap load_device_map(const std::string &path) {
    toml::table root = read_toml_file(path, "device map");
    TableReader r(root, path, "device map");
    DeviceMap map;
    map.path = path;
    size_t slash = path.rfind('/');
    auto beside = [&](const std::string &file) {
        // For a map at "maps/line.toml", "../phones/a.toml" becomes "phones/a.toml". With no
        // folder in the map's path, a name stays as written.
        if (file[0] == '/' || slash == std::string::npos) return file;
        return std::filesystem::path(path.substr(0, slash + 1) + file).lexically_normal().string();
    };
    if (const toml::node *units = r.optional("unit")) {
        if (units->is_table()) r.fail(*units, "[unit] is one table: each unit of a device map is a [[unit]]");
        for (const toml::node &node : r.array(*units)) {
            TableReader u(r.table(node), path, "unit");
            DeviceMapEntry entry;
            entry.where = where(node, path);
            entry.serial = u.text(u.required("serial"));
            if (entry.serial.empty()) u.fail(u.required("serial"), "serial is empty (a pattern of serials)");
            const toml::node &profile = u.required("profile");
            // Pointers into `root`, which outlives them: one profile and a list share the loop
            // below, and an error points at the exact element.
            std::vector<const toml::node *> files;
            if (profile.is_array()) {
                for (const toml::node &p : u.array(profile)) files.push_back(&p);
                if (files.empty()) u.fail(profile, "profile is an empty list (a device profile per attempt)");
            } else {
                files.push_back(&profile);
            }
            for (const toml::node *f : files) {
                std::string file = u.text(*f);
                if (file.empty()) u.fail(*f, "profile is empty (a device profile)");
                entry.profiles.push_back(beside(file));
            }
            u.finish();
            map.entries.push_back(std::move(entry));
        }
    }
    r.finish();
    // Reached both without a "unit" key and with an empty array of them.
    if (map.entries.empty()) throw InputError(path + ": the device map has no [[unit]]");
    return map;
}

}  // namespace kivhost
