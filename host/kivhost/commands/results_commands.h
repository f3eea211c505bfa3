// The results database as kivhost's commands use it: `plan` appends each run, `stats` and
// `limits` read a line's history back as tables or JSON.
#pragma once

#include <optional>
#include <string>

#include "report/run_model.h"
#include "results/results_db.h"
#include "results/results_stats.h"

namespace kivhost {

// Where a plan run is recorded: `path` (empty: the default file), or nowhere with `none`.
struct DbChoice {
    std::string path;
    bool none = false;
};

// The database opened, created or migrated before the plan runs, so that a file that cannot
// take the run fails at once; nullopt with --no-db. Throws DbError.
std::optional<ResultsDb> open_run_db(const DbChoice &choice);

// What `stats` and `limits` read: one plan or all, runs since a date or time.
struct QueryOptions {
    std::string db;     // empty: the default file
    std::string plan;   // empty: every plan
    std::string since;  // YYYY-MM-DD or an ISO 8601 time in UTC; empty: from the first run
    bool json = false;
};

// The database a query reads; a missing one is never created. Throws InputError.
ResultsDb open_query_db(const QueryOptions &options);
// The options' plan and time as a filter. Throws InputError for a time that is none.
RunFilter filter_of(const QueryOptions &options);

struct LimitsOptions : QueryOptions {
    double sigma = 6;
    std::string write_plan;  // empty: write none
    bool force = false;      // write a window of zero width too
};

// Exit status 0 (3 when standard output or the plan file could not be written). Throws
// InputError for bad input and a database that is missing or not a results database.
int command_stats(const QueryOptions &options);
int command_limits(const LimitsOptions &options);

}  // namespace kivhost
