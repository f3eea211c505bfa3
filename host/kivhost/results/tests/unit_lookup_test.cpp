// A station's look-up at a scan is one statement that the index on (serial, started_at) serves:
// no part of it reads the runs table whole, however long the line's history.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "results/results_db.h"
#include "results/unit_history.h"
#include "temp_files.h"

namespace kivhost {
namespace {

class UnitLookupPlan : public TempFiles {};

TEST_F(UnitLookupPlan, EveryPartSearchesTheSerialIndex) {
    SqliteStore db = SqliteStore::open_for_writing(dir_ + "/line.sqlite", false);
    std::string brief = "r.started_at, r.station, r.line, r.plan_name, r.outcome, 1, " + std::string(kFirstFailureSql);
    Statement plan(db, ("EXPLAIN QUERY PLAN " + unit_lookup_sql(brief, "?1", "?2")).c_str());
    size_t searches = 0;
    std::string all;
    while (plan.step()) {
        std::string step = plan.text(3);
        all += step + "\n";
        if (step.find(" r ") == std::string::npos && step.rfind(" r") != step.size() - 2) continue;
        EXPECT_TRUE(step.rfind("SEARCH r USING INDEX runs_serial_started (serial=?", 0) == 0 ||
                    step.rfind("SEARCH r USING COVERING INDEX runs_serial_started (serial=?", 0) == 0)
            << step;
        ++searches;
    }
    EXPECT_EQ(searches, 4u) << all;  // the count, the first, the last, the latest at the station
    EXPECT_EQ(all.find("SCAN r"), std::string::npos) << all;
}

// A run of one passing or failing item, of `serial` at `station`, started at `at`.
StoredRun unit_run(const std::string &serial, const std::string &station, const std::string &at, bool passes) {
    static int n = 0;
    StoredRun r;
    char uuid[64];
    std::snprintf(uuid, sizeof uuid, "00000000-0000-4000-8000-%012d", ++n);
    r.uuid = uuid;
    r.plan_name = "p";
    r.started_at = at;
    r.ended_at = at;
    r.finished = true;
    r.outcome = passes ? "PASS" : "FAIL";
    r.total = 1, r.passed = passes, r.failed = !passes;
    r.serial = serial, r.station = station;
    StoredItem item;
    item.position = 1;
    item.name = "gyro", item.subcmd = "pcba", item.params = "{}", item.verdict = passes ? "PASS" : "FAIL";
    item.message = passes ? "" : "no reading";
    r.items.push_back(item);
    return r;
}

// A window reads only the units with a run in it, and still each unit's whole history: a unit
// first seen before the window is none of its units, and the last run after `until` is not its last.
TEST_F(UnitLookupPlan, AWindowCountsTheUnitsFirstSeenInIt) {
    SqliteStore db = SqliteStore::open_for_writing(dir_ + "/line.sqlite", false);
    struct Run {
        const char *serial, *station, *at;
        bool passes;
    };
    for (const Run &r : std::vector<Run>{
             {"A", "s1", "2027-01-01T09:00:00.000Z", false},  // before the window
             {"A", "s1", "2027-01-02T09:00:00.000Z", true},   // its retest in it
             {"B", "s1", "2027-01-02T10:00:00.000Z", false},
             {"B", "s2", "2027-01-02T10:30:00.000Z", true},
             {"C", "s2", "2027-01-02T11:00:00.000Z", true},
             {"C", "s2", "2027-01-03T11:00:00.000Z", false},  // after the window's end
             {"D", "s2", "2027-01-03T12:00:00.000Z", true},   // after it
         })
        db.append(unit_run(r.serial, r.station, r.at, r.passes));
    RunFilter window;
    window.since = "2027-01-02T00:00:00.000Z";
    window.until = "2027-01-03T00:00:00.000Z";
    UnitYield y = db.unit_yield(window);
    EXPECT_EQ(y.units, 2u);           // B and C
    EXPECT_EQ(y.first_passed, 1u);    // C
    EXPECT_EQ(y.finally_passed, 2u);  // B's retest, C's first
    EXPECT_EQ(y.runs, 4u);
    std::vector<std::string> cells;
    for (const YieldCell &c : db.yield_cells(window))
        cells.push_back(c.station + " " + c.hour + " " + std::to_string(c.units) + "/" + std::to_string(c.first_passed) +
                        " " + std::to_string(c.runs) + "/" + std::to_string(c.runs_passed));
    EXPECT_EQ(cells, (std::vector<std::string>{"s1 2027-01-02T09 0/0 1/1", "s1 2027-01-02T10 1/0 1/0",
                                               "s2 2027-01-02T10 0/0 1/1", "s2 2027-01-02T11 1/1 1/1"}));
    FailureRanking reasons = db.failure_reasons(window, 5);
    ASSERT_EQ(reasons.reasons.size(), 1u);
    EXPECT_EQ(reasons.total, 1u);  // B's first run; A's failure came before the window
    EXPECT_EQ(reasons.reasons[0].message, "no reading");
}

}  // namespace
}  // namespace kivhost
