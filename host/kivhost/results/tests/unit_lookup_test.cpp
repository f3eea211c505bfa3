// A station's look-up at a scan is one statement that the index on (serial, started_at) serves:
// no part of it reads the runs table whole, however long the line's history.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kivhost
