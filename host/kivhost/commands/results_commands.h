// The results database as kivhost's commands use it: `plan` appends each run (or keeps it in
// the spool while its server cannot be reached), `stats` and `limits` read a line's history
// back as tables or JSON, `sync` hands the spool on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "record/run_consumer.h"
#include "record/run_model.h"
#include "results/results_db.h"
#include "results/results_stats.h"
#include "results/results_store.h"

namespace kivhost {

// Where a plan run is recorded: `db` (a SQLite path or a PostgreSQL connection string; empty:
// the default file), or nowhere with `none`.
struct DbChoice {
    std::string db;
    bool none = false;
};

// The database a plan run goes to, opened, created or migrated before the module loads, so
// that one that cannot take the run fails at once. A server that cannot be reached is no
// failure: the run goes to the spool at its end. As an output of the plan run, it keeps the
// run once it has ended, in the database or the spool.
class RunResults : public RunConsumer {
  public:
    using Tell = std::function<void(const std::string &)>;
    // nullopt with --no-db. Throws DbError (a wrong password, an unknown host, a file that is
    // not a results database, ...). Each notice later is one line for `tell`.
    static std::optional<RunResults> open(const DbChoice &choice, Tell tell);

    void run_finished(const PlanRun &run) override { ok_ = store(run); }
    bool ok() const override { return ok_; }

    // The run in the database, or in the spool when its server cannot take it now; runs
    // waiting in the spool for the same server go first. False (told) when the run could be
    // kept nowhere.
    bool store(const PlanRun &run);

    // The JSON report the next run writes (empty: none), kept with it.
    void set_report(std::string path) { report_ = std::move(path); }

    // The store this run goes to; nullptr while its server cannot be reached (`why` says so).
    ResultsStore *store_now(std::string &why);

  private:
    std::string db_;  // as given
    std::unique_ptr<ResultsStore> store_;
    std::string unreachable_;  // why the server could not be reached at the start
    std::string report_;
    Tell tell_;
    bool ok_ = true;
};

// What `stats` and `limits` read: one plan or all, runs since a date or time, of one station
// or line or all.
struct QueryOptions {
    std::string db;       // empty: the default file
    std::string plan;     // empty: every plan
    std::string since;    // YYYY-MM-DD or an ISO 8601 time in UTC; empty: from the first run
    std::string until;    // the same; runs started before it; empty: up to now
    std::string station;  // empty: every station
    std::string line;     // empty: every line
    bool json = false;
};

// The database a query reads; a missing file is never created. Throws InputError, and
// DbError for a server that refuses or cannot be reached (exit status 3).
std::unique_ptr<ResultsStore> open_query_db(const QueryOptions &options);
// The history the query asks for; a file that cannot be read is bad input (InputError).
History read_history(ResultsStore &db, const QueryOptions &options, const HistoryQuery &query);
// What `read` returns from the store; a file that cannot be read is bad input (InputError),
// a server that fails is exit status 3 (DbError).
template <class Read>
auto read_store(const QueryOptions &options, Read &&read) -> decltype(read()) {
    try {
        return read();
    } catch (const DbError &e) {
        if (is_postgres_target(options.db)) throw;
        throw InputError(e.what());
    }
}
// Standard output written (0), or the status that says it was not (told).
int flushed();
// Rows in aligned columns on standard output, names from the database with their control
// characters made visible.
void print_lines(std::vector<std::vector<std::string>> rows);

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

// `kivhost sync`: the spool's runs for `db` (every server they wait for when empty) handed on,
// or with `from`, every run of that SQLite results file.
struct SyncOptions {
    std::string db;
    std::string from;
};
int command_sync(const SyncOptions &options);

}  // namespace kivhost
