// Where plan runs are kept: a SQLite file (the default, one per station) or a PostgreSQL
// server (one for a whole line). Both keep the same schema, append a run exactly once under
// its UUID and answer the queries of `stats`, `limits` and `report --html --db`.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "results/results_stats.h"
#include "record/stored_run.h"
#include "results/unit_history.h"

namespace kivhost {

// A database that could not be opened, read or written; the message names it (a connection
// string with its password masked) and the reason, in one line.
class DbError : public std::runtime_error {
  public:
    // Why, as far as a caller needs to tell: kUnreachable and kLost are for the spool (the run
    // may go to the server later); the others are for a person to fix. kDamaged: SQLite found
    // a damaged page of the file while writing (the run goes to the spool; `kivhost db check`
    // tells how much of the file is damaged).
    enum class Kind { kOther, kUnreachable, kLost, kRefused, kBadData, kDamaged };
    explicit DbError(const std::string &what, Kind kind = Kind::kOther) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool spoolable() const { return kind_ == Kind::kUnreachable || kind_ == Kind::kLost; }

  private:
    Kind kind_;
};

// How many stop signals (SIGINT, SIGTERM, SIGHUP) have arrived; the server's watchdog cuts a
// statement short when one arrives while it waits. main sets it; unset, nothing is counted.
void set_stop_signal_count(int (*count)());
int stop_signals_seen();

// A board-test item of a plan's latest run that holds it, with its parameters (a JSON text).
struct SeenItem {
    std::string name, subcmd, expect, params;
    std::optional<double> timeout;
    long long position = 0;
    std::string plan_path;  // the plan file of the run it was last seen in, as it ran
};

// A line alarm at a station, and the supervisor who cleared it.
struct StoredAlarm {
    std::string raised_at;  // UTC, ISO 8601
    std::string station, line;
    std::string item;                // the item that failed unit after unit
    std::vector<std::string> units;  // their serials, in order
    std::string cleared_by;          // the badge scanned or the name typed; empty: not cleared
    std::string cleared_at;          // UTC, ISO 8601; empty: not cleared (the station stopped)
};

class ResultsStore {
  public:
    virtual ~ResultsStore() = default;
    // The file's path, or the connection string with its password masked.
    virtual const std::string &shown() const = 0;
    // The run and all its rows in one transaction; false when a run of the same UUID was
    // already there (nothing is written then). Throws DbError; the database is as it was.
    virtual bool append(const StoredRun &run) = 0;
    // One alarm, in its own transaction. Throws DbError.
    virtual void append_alarm(const StoredAlarm &alarm) = 0;
    virtual History history(const HistoryQuery &query) = 0;
    // The names of the plans of every run, sorted.
    virtual std::vector<std::string> plan_names() = 0;
    // The board tests of `plan` in the filtered runs, each as its latest run had it, in plan order.
    virtual std::vector<SeenItem> board_items(const RunFilter &filter, const std::string &plan) = 0;

    // The units (unit_history.h): each one query the indexes serve, the figures summed in SQL.
    // The filter's plan, station and line (and `until`) bound a unit's history; `since` picks
    // the units whose first run came at or after it.
    virtual UnitYield unit_yield(const RunFilter &filter) = 0;
    // A station's look-up at a scan: the unit's runs, its first and last, and its latest at
    // `station` (none asked for when empty).
    virtual UnitLookup look_up_unit(const std::string &serial, const std::string &station) = 0;
    // Every run of `serial` on every station, newest first, at most `newest` of them.
    virtual UnitHistory unit_history(const std::string &serial, size_t newest) = 0;
    // The alarms raised in the filter's window at its station and line (an alarm belongs to
    // no plan), newest first, at most `most` of them.
    virtual LineAlarms line_alarms(const RunFilter &filter, size_t most) = 0;
    virtual FailureRanking failure_reasons(const RunFilter &filter, size_t top) = 0;
    virtual FailingUnits failing_units(const RunFilter &filter, size_t most) = 0;
    // Per station and hour of the window, in that order.
    virtual std::vector<YieldCell> yield_cells(const RunFilter &filter) = 0;
};

// True for what names a PostgreSQL server: a postgresql:// or postgres:// URI, or a libpq
// key=value string ("host=db1 dbname=line user=kiv"). Anything else is a SQLite file's path.
bool is_postgres_target(const std::string &db);

// A connection string as it may be shown: its password (in the URI's user part, a
// password= parameter or key) replaced by "***". A SQLite path is shown as it is.
std::string masked_target(const std::string &db);

// For writing: a SQLite file is created when missing (and, with `make_folder`, its folder);
// the schema is created or migrated. Throws DbError; for a server that cannot be reached the
// kind is kUnreachable.
std::unique_ptr<ResultsStore> open_store_for_writing(const std::string &db, bool make_folder);
// For reading: nullptr for a SQLite file that does not exist. Throws DbError.
std::unique_ptr<ResultsStore> open_store_for_reading(const std::string &db);

}  // namespace kivhost
