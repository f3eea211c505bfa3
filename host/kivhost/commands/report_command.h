// `kivhost report`: one HTML page that needs no other file, of a plan's JSON report or of a
// line's history in the results database.
#pragma once

#include <string>

#include "commands/query_common.h"

namespace kivhost {

struct ReportOptions {
    std::string html;    // the page to write
    std::string report;  // a plan's JSON report; empty: the history in `history.db`
    QueryOptions history;
};

// Writes the page whole or not at all, and says so on standard output (status 3 when it
// cannot). Throws InputError for input it cannot read, OutputError when the page cannot be
// written.
int command_report(const ReportOptions &options);

}  // namespace kivhost
