// `kivhost import-log LOG -o DIR [--serial S]`: a station's log rebuilt as a device profile and
// a plan, one of each per unit when the log frames its units.
#pragma once

#include <string>

namespace kivhost {

// `serial`: only that unit (its folder name, "SN-1-run2" for a retest), written into DIR.
int command_import_log(const std::string &log, const std::string &dir, const std::string &serial);

}  // namespace kivhost
