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
};

// Parses a profile file; relative sample files are found beside it. Throws InputError.
DeviceProfile load_device_profile(const std::string &path);

// The phone used without --device: lying still on a table, every sensor working.
DeviceProfile default_device_profile();

// Hands the sensors and faults to the simulated HAL and to libhardware. Throws InputError when
// the libhardware.so in use cannot inject a fault that the profile asks for.
void apply_device_profile(const DeviceProfile &profile);

}  // namespace kivhost
