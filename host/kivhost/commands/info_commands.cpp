// The descriptor of a module and the sensors of a device profile, on standard output.
#include "commands/info_commands.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "phone/device_profile.h"
#include "common/identity.h"
#include "common/errors.h"
#include "run/module_host.h"
#include "record/run_identity.h"
#include "phone/sensor_listing.h"

namespace kivhost {

namespace {

// A write to a full disk or a closed pipe is a failure, not a silent success.
int flushed() { return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : kExitOutputFailed; }

// A JSON string cannot be built from a null pointer, so a missing text becomes JSON null, which a
// script can tell from an empty string.
nlohmann::json text_or_null(const char *text) { return text ? nlohmann::json(text) : nlohmann::json(nullptr); }

}  // namespace

int command_info(const std::string &path, const std::string &device, bool as_json) {
    // The profile is loaded before the module, so a profile that is refused ends the command with
    // the module still unloaded.
    DeviceProfile profile = device.empty() ? default_device_profile() : load_device_profile(device);
    kiv_module_t *m = load_module(path);
    std::vector<std::string> extra = extra_commands(m);
    if (as_json) {
        FileIdentity file = FileIdentity::of(path);
        // When the file's facts cannot be had, size and sha256 are written as null; the keys stay,
        // so a reader can rely on them being there.
        nlohmann::json j = {{"file", path},
                            {"size", file.facts ? nlohmann::json(file.facts->size) : nlohmann::json(nullptr)},
                            {"sha256", file.facts ? nlohmann::json(file.facts->sha256) : nlohmann::json(nullptr)},
                            {"name", text_or_null(m->name)},
                            {"author", text_or_null(m->author)},
                            {"version", m->version},
                            {"extra_commands", extra},
                            {"hal", {{"device", profile.source},
                                     {"version", sim::hal_version_text(profile.hal.version)},
                                     {"poll_device", hal_text(profile.hal)}}},
                            {"kivhost_version", kivhost_version()}};
        // The module's texts may hold bytes that are not UTF-8. By default dump throws on those;
        // with replace it writes U+FFFD in their place.
        std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return flushed();
    }
    std::string list;
    // The separator goes before each entry but the first: "a" and "b" give "a, b".
    for (const std::string &e : extra) list += (list.empty() ? "" : ", ") + e;
    std::printf("file:     %s\n", path.c_str());
    std::printf("name:     %s\n", m->name ? m->name : "(none)");
    std::printf("author:   %s\n", m->author ? m->author : "(none)");
    std::printf("version:  %d\n", m->version);
    std::printf("extra sub-commands: %s\n", list.empty() ? "(none)" : list.c_str());
    std::printf("sensors HAL of %s: %s\n", profile.source.c_str(), hal_text(profile.hal).c_str());
    return flushed();
}

// Needs only the device profile; no module is loaded.
int command_sensors(const std::string &device) {
    DeviceProfile profile = device.empty() ? default_device_profile() : load_device_profile(device);
    std::printf("sensors of %s:\n", profile.source.c_str());
    std::printf("%s\n", hal_text(profile.hal).c_str());
    std::string stream = stream_text(profile.hal);
    if (!stream.empty()) std::printf("stream: %s\n", stream.c_str());
    for (const std::string &line : sensor_listing(profile.sensors)) std::printf("%s\n", line.c_str());
    return flushed();
}

}  // namespace kivhost
