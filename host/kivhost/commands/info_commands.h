// `kivhost info` and `kivhost sensors`: what the module and the simulated phone are, printed
// for a person or as JSON for a script.
#pragma once

#include <kiv_module.h>

#include <string>
#include <vector>

namespace kivhost {

// Exit status: 0, or 3 when standard output could not be written. Throws InputError.
// info also names the poll device of the device profile (the built-in phone when "").
int command_info(const std::string &module_path, const std::string &device, bool as_json);
int command_sensors(const std::string &device);

}  // namespace kivhost
