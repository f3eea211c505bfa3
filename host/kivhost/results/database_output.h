// The results database as an output of a plan run: opened, created or migrated before the
// module loads, it keeps each run once it has ended, in the database or, while its server
// cannot be reached, in the spool.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "record/run_consumer.h"
#include "record/run_model.h"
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
class DatabaseOutput : public RunConsumer {
  public:
    using Tell = std::function<void(const std::string &)>;
    // nullopt with --no-db. Throws DbError (a wrong password, an unknown host, a file that is
    // not a results database, ...). Each notice later is one line for `tell`.
    static std::optional<DatabaseOutput> open(const DbChoice &choice, Tell tell);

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

// The database `given` names, or the default file when it names none. Throws DbError when
// there is no default (neither XDG_DATA_HOME nor HOME is set).
std::string database_path(const std::string &given);

// "1 run", "3 runs".
std::string runs_text(size_t n);

}  // namespace kivhost
