// The alarms of a window: the filter's times, station and line bound them (an alarm belongs to
// no plan), newest first, at most as many as asked for, with the count of all.
#include <gtest/gtest.h>

#include <string>

#include "results/results_db.h"
#include "results/unit_history.h"
#include "temp_files.h"

namespace kivhost {
namespace {

class LineAlarmsWindow : public TempFiles {};

TEST_F(LineAlarmsWindow, FilterBoundsTheAlarmsNewestFirst) {
    SqliteStore db = SqliteStore::open_for_writing(dir_ + "/line.sqlite", false);
    db.append_alarm({"2027-01-01T06:00:00.000Z", "ST-1", "L1", "gyro", {"A-1", "A-2"}, "SUP-7", "2027-01-01T06:05:00.000Z"});
    db.append_alarm({"2027-01-01T07:00:00.000Z", "ST-2", "L1", "acc", {"B-1"}, "", ""});
    db.append_alarm({"2027-01-01T08:00:00.000Z", "ST-1", "L2", "lux", {"C-1"}, "Ann", "2027-01-01T08:01:00.000Z"});
    struct Case {
        RunFilter filter;
        size_t most;
        std::string items;  // of the alarms given, in order
        size_t total;
    } cases[] = {
        {{}, 10, "lux acc gyro ", 3},
        {{}, 2, "lux acc ", 3},
        {{"any plan", "", "", "", ""}, 10, "lux acc gyro ", 3},
        {{"", "2027-01-01T07:00:00.000Z", "", "", ""}, 10, "lux acc ", 2},
        {{"", "", "2027-01-01T07:00:00.000Z", "", ""}, 10, "gyro ", 1},
        {{"", "", "", "ST-1", ""}, 10, "lux gyro ", 2},
        {{"", "", "", "ST-1", "L1"}, 10, "gyro ", 1},
        {{"", "", "", "ST-3", ""}, 10, "", 0},
    };
    for (const Case &c : cases) {
        LineAlarms got = db.line_alarms(c.filter, c.most);
        std::string items;
        for (const UnitAlarm &a : got.alarms) items += a.item + " ";
        EXPECT_EQ(items, c.items) << c.filter.since << " " << c.filter.until << " " << c.filter.station;
        EXPECT_EQ(got.total, c.total) << c.items;
    }
    LineAlarms all = db.line_alarms({}, 10);
    ASSERT_EQ(all.alarms.size(), 3u);
    const UnitAlarm &gyro = all.alarms[2], &acc = all.alarms[1];
    EXPECT_EQ(gyro.station + "|" + gyro.units + "|" + gyro.cleared_by + "|" + gyro.cleared_at,
              "ST-1|A-1,A-2|SUP-7|2027-01-01T06:05:00.000Z");
    EXPECT_EQ(acc.cleared_by + "|" + acc.cleared_at, "|");
}

}  // namespace
}  // namespace kivhost
