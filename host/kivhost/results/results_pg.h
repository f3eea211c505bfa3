// The results database on a PostgreSQL server, through libpqxx: the schema of the SQLite file
// with the server's types, migrated under an advisory lock, each run appended in one
// transaction keyed on its UUID, and the figures of stats, limits and the history page
// computed in SQL.
#pragma once

#include <memory>
#include <string>

#include "results/results_store.h"

namespace pqxx {
class transaction_base;
}

namespace kivhost {

// The schema version of a server's database (its schema_version table); the same steps as
// the SQLite file's.
constexpr int kPgSchemaVersion = 6;

class PgStore : public ResultsStore {
  public:
    // Connects and creates or migrates the schema. Throws DbError: kUnreachable when no server
    // answered, kRefused for a wrong password, an unknown host, user or database.
    // With `for_writing`, a login that may not write the tables (a member of kivhost_reader
    // only) is refused at once, kRefused: a configuration fault, not a server away.
    static PgStore open(const std::string &conninfo, bool for_writing = true);

    PgStore(PgStore &&other) noexcept;
    PgStore &operator=(PgStore &&) = delete;
    ~PgStore() override;

    const std::string &shown() const override { return shown_; }
    bool append(const StoredRun &run) override;
    void append_alarm(const StoredAlarm &alarm) override;
    History history(const HistoryQuery &query) override;
    std::vector<SeenItem> board_items(const RunFilter &filter, const std::string &plan) override;
    std::vector<std::string> plan_names() override;
    UnitYield unit_yield(const RunFilter &filter) override;
    UnitLookup look_up_unit(const std::string &serial, const std::string &station) override;
    UnitHistory unit_history(const std::string &serial, size_t newest) override;
    FailureRanking failure_reasons(const RunFilter &filter, size_t top) override;
    FailingUnits failing_units(const RunFilter &filter, size_t most) override;
    LineAlarms line_alarms(const RunFilter &filter, size_t most) override;
    std::vector<YieldCell> yield_cells(const RunFilter &filter) override;

    struct Connection;  // libpqxx's connection and its watchdog, kept out of this header

  private:
    PgStore(std::string conninfo, std::string shown);
    void connect();
    void set_session_bounds();  // statement_timeout and lock_timeout, unless the string sets them
    void migrate();
    void check_rights();  // throws DbError (kRefused) for a role that may not add runs
    [[noreturn]] void fail(const std::string &doing, const std::exception &e) const;
    // Near-limit counts against the latest limits and the histogram's bins of `which` series.
    void second_pass(pqxx::transaction_base &t, const HistoryQuery &query, std::vector<MeasurementSeries> &series,
                     const std::vector<size_t> &which);

    std::string conninfo_, shown_;
    std::unique_ptr<Connection> c_;
};

}  // namespace kivhost
