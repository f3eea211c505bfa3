// `kivhost sync`: the spool's runs handed on to their PostgreSQL servers, or a station's SQLite
// results file's runs sent to one; each run lands once.
#pragma once

#include <string>

namespace kivhost {

// The spool's runs for `db` (every server they wait for when empty) handed on, or with
// `from`, every run of that SQLite results file.
struct SyncOptions {
    std::string db;
    std::string from;
};
int command_sync(const SyncOptions &options);

}  // namespace kivhost
