// `kivhost station PLAN`: a test station's loop. It prompts for a serial (a barcode scanner
// types it and Enter), runs the plan on that unit with the module loaded once, writes the
// unit's reports and its row in the results database, shows the verdict large, and waits for
// the next unit, until an empty line, the end of input, a stop signal or a line alarm.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/plan_command.h"
#include "common/user_pattern.h"
#include "results/unit_history.h"

namespace kivhost {

struct StationOptions {
    PlanOptions plan;         // the plan file, --db, --events, --marginal; no report paths
    std::string report_dir;   // DIR/SERIAL-UTC.json per unit; empty: no reports
    bool junit = false;       // DIR/SERIAL-UTC.xml besides
    std::string serial_pattern;  // empty: any serial that can name a file
    int alarm_after = 3;      // the line alarm: this many units in a row fail the same item
    // On a terminal a supervisor clears the alarm with a badge matching this (empty: by typing
    // a name); --alarm-exit stops the station instead, as it stops without a terminal.
    std::string supervisor_pattern;
    bool alarm_exit = false;
    std::string device_map;   // each unit's phone by its serial (and attempt); empty: --device for all
    int max_retests = -1;     // refuse a unit with this many retests in the database; -1: any number
    std::string after_station;  // the route check: the unit's last run there passed; empty: none
    std::string config;       // --config, the station file read: no output may take its place
};

// The yields of a station's units so far; a serial seen again is a retest of its unit.
class StationTally {
  public:
    // Returns the unit's number of runs so far (1: its first, 2: its first retest, ...). With
    // what the database knew of the unit before this run (`known`), the unit is judged on its
    // whole history: its first run ever is its first.
    int add(const std::string &serial, bool passed, const UnitLookup *known = nullptr);
    // The unit's runs so far; 0 for a unit not seen yet.
    int runs(const std::string &serial) const;
    size_t units() const { return units_.size(); }
    size_t first_passed() const;
    size_t finally_passed() const;
    size_t retests() const { return retests_; }
    // "units 5 (1 retest): first-pass yield 3/5 (60.0 %), final yield 4/5 (80.0 %)"
    std::string line() const;

  private:
    struct Unit {
        int runs = 0;
        bool first = false;
        bool last = false;
    };
    std::map<std::string, Unit> units_;
    size_t retests_ = 0;
};

// The line alarm: the same item failing on `after` different units in a row.
class LineAlarm {
  public:
    explicit LineAlarm(int after) : after_(after) {}
    // Returns the items that now failed `after` units in a row.
    std::vector<std::string> add(const PlanRun &run);
    // The units of an item's streak, in order.
    const std::vector<std::string> &streak(const std::string &item) const { return streaks_.at(item); }
    // A supervisor cleared the alarm: the item's streak starts again.
    void clear(const std::string &item) { streaks_[item].clear(); }

  private:
    int after_;
    std::map<std::string, std::vector<std::string>> streaks_;  // item -> serials
};

// What the station says of a unit before its test when the database knows it: "retest 2 —
// last FAIL at ST-2, 23:18: gyro board: no reading" (the date too when not `today`, a
// YYYY-MM-DD text); empty for a unit not tested yet.
std::string retest_line(const UnitLookup &known, const std::string &today);
// A run in brief: "FAIL at ST-2, 23:18: gyro board: no reading".
std::string run_brief_text(const RunBrief &run, const std::string &today);

// Why `serial` cannot be a unit's serial ("" when it can): it must be 1 to 64 letters,
// digits, '.', '_' or '-', not begin with '.' or '-' (it names the unit's reports), and match
// `pattern` when there is one.
// `pattern` may be empty (none).
std::string serial_problem(const std::string &serial, const UserPattern &pattern);

// Exit status 0 when the station ended on an empty line or the end of input, 1 after a line
// alarm, 2 for bad input, 3 when a report, the database or standard output failed (the
// station stops at the first such unit), 128 + N after stop signal N.
int command_station(const CommonOptions &o, const StationOptions &s);

}  // namespace kivhost
