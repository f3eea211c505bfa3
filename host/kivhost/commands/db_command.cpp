// `kivhost db check`.
#include "commands/db_command.h"

#include <cstdio>

#include "commands/query_common.h"
#include "common/errors.h"
#include "input/parameter_keys.h"
#include "results/database_output.h"
#include "results/results_db.h"

namespace kivhost {

int command_db_check(const DbCheckOptions &options) {
    std::string path = database_path(options.db);
    if (is_postgres_target(path))
        throw InputError("db check: a PostgreSQL server checks its own pages; name a SQLite results file");
    // Read as it is: a check changes nothing, not even an older schema.
    std::vector<std::string> problems;
    try {
        auto db = SqliteStore::open_for_reading(path, false);
        if (!db) throw InputError("no results database '" + path + "'");
        problems = db->check_pages(kDbCheckProblems);
    } catch (const DbError &e) {
        // Damage in the pages every open reads (the schema, its version) stops the check there.
        if (e.kind() != DbError::Kind::kDamaged) throw;
        problems.push_back("the schema cannot be read: the database disk image is malformed");
    }
    if (problems.empty()) {
        std::printf("%s: ok\n", printable(path, 4096).c_str());
        return flushed();
    }
    std::printf("%s: damaged\n", printable(path, 4096).c_str());
    for (const std::string &problem : problems) std::printf("  %s\n", printable(problem, 300).c_str());
    std::printf("copy the runs it still holds with kivhost sync --from, or restore it from a backup; "
                "runs that found it damaged wait in the spool until kivhost sync sends them\n");
    int out = flushed();
    return out ? out : kExitFailed;
}

}  // namespace kivhost
