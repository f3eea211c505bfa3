// `kivhost db check`: every page of a SQLite results file read and checked, the check a plan's
// or a station's open leaves out so that a start does not read the whole file.
#pragma once

#include <string>

namespace kivhost {

struct DbCheckOptions {
    std::string db;  // empty: the default file
};

// The problems SQLite names, at most this many.
constexpr size_t kDbCheckProblems = 20;

// Exit status 0 for a whole file ("ok" on standard output), 1 for a damaged one (its problems
// on standard output, one a line), 3 when standard output could not be written or the file
// could not be read. Throws InputError for a missing file or a PostgreSQL server.
int command_db_check(const DbCheckOptions &options);

}  // namespace kivhost
