// What the line's live page shows, read from the results database through a connection that
// cannot write: each station's state row, its latest units and first-pass yields, the line's
// unit yield, the failures ranked, the alarms. And the wait for the next change: PostgreSQL's
// LISTEN on the channel the stations NOTIFY, or SQLite's data_version polled.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "results/station_state.h"

namespace kivhost {

struct UnitSeen {
    std::string serial, outcome, started_at, ended_at;
};

struct FirstPass {
    long long units = 0, passed = 0;  // units whose first run at the station fell in the span
};

struct StationView {
    StationState state;
    std::vector<UnitSeen> latest;  // newest first
    FirstPass hour, shift;
};

struct FailureCount {
    std::string item;
    long long count = 0;
    std::string example;  // one of the messages
};

// A line alarm as the station stored it, and who cleared it (empty: not cleared).
struct AlarmSeen {
    std::string station, item, units, raised_at, cleared_by, cleared_at;
};

struct LineView {
    std::string now, hour_since, shift_since, failures_since;  // db_time() texts
    std::vector<StationView> stations;
    long long units = 0, first_passed = 0, finally_passed = 0;  // this shift, by serial
    std::vector<FailureCount> failures;  // most first
    bool alarms_kept = false;            // the database keeps alarms (schema 5 on)
    std::vector<AlarmSeen> alarms;       // raised this shift, newest first
};

// The spans a view covers, as db_time() texts.
struct LineSpans {
    std::string hour_since, shift_since, failures_since;
};

class LineReader {
  public:
    static constexpr size_t kLatestUnits = 8;
    static constexpr size_t kFailures = 10;
    static constexpr size_t kAlarms = 20;

    virtual ~LineReader() = default;
    // Read-only: a SQLite file opened so (it must exist); on PostgreSQL a role that may write
    // none of the tables and is a member of kivhost_reader, in a read-only session. Throws
    // DbError (kRefused for a role that may write).
    static std::unique_ptr<LineReader> open(const std::string &target);

    virtual const std::string &shown() const = 0;
    virtual LineView read(const LineSpans &spans) = 0;  // throws DbError
    // Waits up to `bound` for a write of another connection; true when one came (or may have).
    virtual bool wait_change(std::chrono::milliseconds bound) = 0;  // throws DbError
    // What the page says of how it is kept up to date.
    virtual std::string follows() const = 0;
};

}  // namespace kivhost
