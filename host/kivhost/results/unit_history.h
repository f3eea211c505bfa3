// The units of a line as the results database knows them: a unit is a serial, its first run
// its first ever in the database, its last run its latest. Both backends answer these queries
// in SQL from the same definitions, written once below.
#pragma once

#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kivhost {

// The SQL of the definitions, over a run `r` of the runs table, as both backends read it.
//
// A unit's run: one with a serial, and not one interrupted before any item finished (such a
// run judged nothing, so it is no unit's first run, nor its last).
inline constexpr const char *kUnitRunSql =
    "(r.serial IS NOT NULL AND r.serial <> '' AND NOT (r.interrupted AND r.passed + r.failed + r.errors = 0))";
// `sql` over a run `r`, written over the run `alias` instead (for a subquery of the runs).
inline std::string in_alias(const std::string &sql, const std::string &alias) {
    std::string out;
    for (size_t i = 0; i < sql.size(); ++i) {
        bool word_before = i > 0 && (std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
        if (sql.compare(i, 2, "r.") == 0 && !word_before) {
            out += alias + ".";
            ++i;
        } else {
            out += sql[i];
        }
    }
    return out;
}

// A bench run: one without a serial; kept and counted, never a unit's.
inline constexpr const char *kBenchRunSql = "(r.serial IS NULL OR r.serial = '')";
// A run that passed every item of its plan: none failed, errored, was left out or cut short.
inline constexpr const char *kRunPassedSql = "(r.outcome = 'PASS' AND r.passed = r.total)";

// The unit yield of a window: the units whose first run started in it, those of them whose
// first run passed every item, and whose last run (up to the window's end) did.
struct UnitYield {
    size_t units = 0;
    size_t first_passed = 0;
    size_t finally_passed = 0;
    size_t runs = 0;        // the units' runs in the window
    size_t bench_runs = 0;  // runs without a serial in the window
};

// A run in brief: when, where, its verdict, and its first failed item with its one message
// ("gyro board: no reading"; empty for a run that passed).
struct RunBrief {
    std::string started_at;  // a db_time() text
    std::string station, line, plan, outcome;
    bool passed = false;  // every item
    std::string failure;
};

// What a station asks of the database at a unit's scan, in one query.
struct UnitLookup {
    size_t runs = 0;  // the unit's runs so far
    std::optional<RunBrief> first, last;
    std::optional<RunBrief> last_at_station;  // the latest at the station asked about
};

struct FailedItem {
    std::string item, verdict, message;
};
// One run of a unit, for `kivhost history`.
struct UnitRun {
    RunBrief run;
    std::string report_path;  // empty: the run wrote no report
    std::vector<FailedItem> failed;
};
// A line alarm that counted the unit among its units, and who cleared it.
struct UnitAlarm {
    std::string raised_at, station, item, units;  // units: the serials, comma-separated
    std::string cleared_by, cleared_at;           // empty: not cleared (the station stopped)
};

// The line alarms raised in a window, newest first, at most as many as asked for.
struct LineAlarms {
    size_t total = 0;  // every alarm of the window
    std::vector<UnitAlarm> alarms;
};

struct UnitHistory {
    size_t total = 0;           // every run of the serial
    std::vector<UnitRun> runs;  // newest first, at most as many as asked for
    std::vector<UnitAlarm> alarms;  // newest first, at most as many as runs asked for
};

// Why items failed, ranked: an item and the measurement (or stream figure) that was outside
// its limits, else the item's message; `count` failed item runs.
struct FailureReason {
    std::string plan, item, measurement, message;
    size_t count = 0;
};
struct FailureRanking {
    size_t total = 0;  // failed item runs of the window, of every reason
    std::vector<FailureReason> reasons;  // most first, at most as many as asked for
};

// A unit that failed in the window: its latest failed run there, and whether its latest run
// of all passed.
struct FailingUnit {
    std::string serial;
    RunBrief last_failure;
    size_t failed_runs = 0;
    bool now_passes = false;
};
struct FailingUnits {
    size_t total = 0;
    std::vector<FailingUnit> units;  // latest failure first
};

// The yield of one station in one hour (UTC, "2027-01-01T06"): the units first tested there
// then and how many of them passed first time; the runs there then and how many passed.
struct YieldCell {
    std::string station, hour;
    size_t units = 0, first_passed = 0;
    size_t runs = 0, runs_passed = 0;
};

// The rows of a station and hour (units by their first run, runs by their own) summed into
// cells, in station then hour order.
class YieldCells {
  public:
    void add(const std::string &station, const std::string &hour, size_t units, size_t first_passed, size_t runs,
             size_t runs_passed);
    std::vector<YieldCell> cells() const;

  private:
    std::vector<YieldCell> cells_;
};

// The first failed item of run `r` as "item: message" (an item without a message gives its
// verdict), in SQL that both backends read; `items` is the table's name.
inline constexpr const char *kFirstFailureSql =
    "(SELECT i.name || ': ' || coalesce(i.message, i.verdict) FROM items i WHERE i.run_id = r.id AND "
    "i.verdict IN ('FAIL', 'ERROR', 'INTERRUPTED') ORDER BY i.position LIMIT 1)";

// The one statement of a station's look-up, on either backend: `brief` the columns of a
// RunBrief (7), `serial` and `station` the placeholders. Rows: (0, runs, NULL...), then
// (1, 0, first), (2, 0, last), (3, 0, latest at the station) for those there are.
std::string unit_lookup_sql(const std::string &brief, const std::string &serial, const std::string &station);

// "76.0 %" of part in whole; "-" of none.
std::string share_text(size_t part, size_t whole);
// "first-pass yield 19/25 (76.0 %), final yield 24/25 (96.0 %)"
std::string yield_text(size_t units, size_t first_passed, size_t finally_passed);

}  // namespace kivhost
