// Offering a calibration library to the module: kivhost loads it by full path before the
// module's bring-up, whose dlopen("sensor_calibrate.so") then finds it by its SONAME.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kivhost {

struct CalibrationSetup {
    std::string choice;  // "default", "none", "nosym" or a path
    bool methods_null = false;
    std::vector<std::pair<int, int>> outcomes;  // sensor type, calibrate() result
};

// The file a choice stands for; empty for "none".
std::string calibration_library_path(const std::string &choice);

// Loads the library and sets its outcomes through the sample library's control functions,
// where it has them. Returns the path loaded, or "none". Throws InputError when it cannot load.
std::string offer_calibration_library(const CalibrationSetup &setup);

}  // namespace kivhost
