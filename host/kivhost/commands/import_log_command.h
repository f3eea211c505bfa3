// `kivhost import-log LOG -o DIR`: a station's log rebuilt as a device profile and a plan.
#pragma once

#include <string>

namespace kivhost {

int command_import_log(const std::string &log, const std::string &dir);

}  // namespace kivhost
