// Where kivhost finds the libraries it loads at run time: lib/ beside its own bin/, in the build
// tree and in an installed one alike, so a tree works wherever it is moved.
#pragma once

#include <string>

namespace kivhost {

// The lib/ folder of the tree this kivhost belongs to, without a trailing slash.
const std::string &install_lib_dir();

// A path below that folder, e.g. in_lib_dir("calib/sensor_calibrate.so").
std::string in_lib_dir(const std::string &relative);

// A path below the tree's share/kiv/ (its plans/ and profiles/), e.g. in_share_dir("plans").
std::string in_share_dir(const std::string &relative);

}  // namespace kivhost
