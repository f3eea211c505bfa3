// Device profiles: the simulated phone that kivhost puts behind the sensors HAL, described in
// TOML (sensors, their signals, the HAL's faults and the calibration library to offer).
#pragma once

#include <sim_device.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivhost {

// Android sensor type code for a name such as "gyroscope" or "hall"; nullopt if unknown.
std::optional<int> sensor_type_code(const std::string &name);

// A file that a profile read besides itself, so that no output of the run overwrites it.
struct ProfileFile {
    std::string path;
    std::string what;  // "sample file", "base profile"
};

// What an operator's step of a plan (an item with `step`, by its name) does to the phone: each
// sensor of a type reads another signal from then on (a finger over the proximity sensor reads
// 0 cm), or its own again.
struct ProfileStep {
    std::string name;
    std::vector<std::pair<int, std::optional<sim::Signal>>> changes;  // sensor type; nullopt: its own
    std::vector<std::pair<int, int>> selects;  // handle, sim::select_signal choice (set at load)
};

struct DeviceProfile {
    std::string source;  // the file it came from, or "built-in phone"
    std::vector<sim::SimSensor> sensors;
    sim::Faults faults;
    int lookup_error = 0;  // nonzero: hw_get_module fails with it
    sim::Hal hal;          // the poll device: version, entries left null, what its stream carries

    // "default", "none", "nosym" or a path; nullopt when the profile does not choose.
    std::optional<std::string> calibration;
    bool calibration_methods_null = false;
    std::vector<std::pair<int, int>> calibration_outcomes;  // sensor type, calibrate() result
    std::vector<ProfileFile> files;  // its bases and sample files
    std::vector<ProfileStep> steps;  // a base's, replaced by the profile's of the same name
};

// Parses a profile file; relative sample files are found beside it. Throws InputError.
DeviceProfile load_device_profile(const std::string &path);

// The phone used without --device: lying still on a table, every sensor working.
DeviceProfile default_device_profile();

// Hands the sensors and faults to the simulated HAL and to libhardware. Throws InputError when
// the libhardware.so in use cannot inject a fault that the profile asks for.
void apply_device_profile(const DeviceProfile &profile);

// The phone as the operator's step `name` leaves it (a profile that knows no such step: as it
// was); every sensor on its own signal again. Only on the profile applied last.
void take_profile_step(const DeviceProfile &profile, const std::string &name);
void reset_profile_steps(const DeviceProfile &profile);

}  // namespace kivhost
