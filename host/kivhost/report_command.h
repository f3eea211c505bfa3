// `kivhost report`: a plan's JSON report turned into one HTML page that needs no other file.
#pragma once

#include <string>

namespace kivhost {

// Writes the page of `report_file` to `html_file` whole or not at all, and says so on standard
// output (status 3 when it cannot). Throws InputError for a report it cannot read, OutputError when the page cannot be
// written.
int command_report(const std::string &html_file, const std::string &report_file);

}  // namespace kivhost
