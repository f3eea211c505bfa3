// `kivhost history SERIAL`: every run of one unit on every station, newest first, from the
// results database: when, where, the plan, the verdict, the failed items with their message and
// the report the run wrote.
#pragma once

#include <string>

#include "commands/query_common.h"

namespace kivhost {

struct HistoryOptions {
    std::string db;  // empty: the default file
    std::string serial;
    bool json = false;
};

// The runs shown at most; older ones are counted.
constexpr size_t kHistoryRuns = 1000;

// Exit status 0 (a serial with no runs too: it says so), 3 when standard output could not be
// written or a server failed. Throws InputError for bad input and a database that is missing
// or not a results database.
int command_history(const HistoryOptions &options);

// "2027-01-01T06:12:03.123Z" as "2027-01-01 06:12:03".
std::string shown_time(const std::string &db_time);

}  // namespace kivhost
