// The stores' column lists against the SQLite schema: the migration steps arrive at the lists'
// columns and types, on a new file and on one migrated from version 1, and a run written through
// the lists reads back field for field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "results/results_db.h"
#include "results/stored_columns.h"
#include "temp_files.h"

namespace kivhost {
namespace {

// "name TYPE" of each column but the row's own id, in the table's order.
std::vector<std::string> table_columns(SqliteStore &db, const std::string &table) {
    Statement q(db, ("PRAGMA table_info(" + table + ")").c_str());
    std::vector<std::string> out;
    while (q.step())
        if (q.text(1) != "id") out.push_back(q.text(1) + " " + q.text(2));
    return out;
}

template <class Row>
std::vector<std::string> listed_columns(const StoredRelation<Row> &relation) {
    std::vector<std::string> out;
    if (relation.parent) out.push_back(std::string(relation.parent) + " INTEGER");
    for (const auto &column : relation.columns) out.push_back(std::string(column.name) + " " + sqlite_type(column));
    return out;
}

void expect_listed(SqliteStore &db) {
    EXPECT_EQ(table_columns(db, "runs"), listed_columns(kRunsRelation));
    EXPECT_EQ(table_columns(db, "items"), listed_columns(kItemsRelation));
    EXPECT_EQ(table_columns(db, "measurements"), listed_columns(kMeasurementsRelation));
    EXPECT_EQ(table_columns(db, "stream_figures"), listed_columns(kStreamFiguresRelation));
}

class StoredColumns : public TempFiles {};

TEST_F(StoredColumns, MigrationsArriveAtTheListedColumns) {
    SqliteStore fresh = SqliteStore::open_for_writing(dir_ + "/new.sqlite", false);
    expect_listed(fresh);
    // A file of version 1, as the first step alone left it.
    {
        SqliteStore old = SqliteStore::open_for_writing(dir_ + "/old.sqlite", false);
        old.exec("DROP TABLE station_state; DROP INDEX runs_station_started; DROP INDEX runs_started; "
                 "DROP TABLE alarms; DROP TABLE schema_info; DROP INDEX runs_uuid; DROP INDEX measurements_reported; "
                 "ALTER TABLE runs DROP COLUMN uuid; DROP INDEX runs_serial_started; ALTER TABLE runs DROP COLUMN "
                 "report_path; PRAGMA user_version = 1",
                 "downgrade");
    }
    std::optional<SqliteStore> migrated = SqliteStore::open_for_reading(dir_ + "/old.sqlite");
    ASSERT_TRUE(migrated);
    ASSERT_EQ(migrated->schema_version(), kResultsSchemaVersion);
    expect_listed(*migrated);
}

// Every field as text, in the relation's order ("NULL" where the store writes NULL).
struct Texts {
    std::vector<std::string> out;
    void text(const std::string &t) { out.push_back("'" + t + "'"); }
    void null() { out.push_back("NULL"); }
    void integer(long long v) { out.push_back(std::to_string(v)); }
    void real(double v) { out.push_back(std::to_string(v)); }
    void boolean(bool v) { out.push_back(v ? "true" : "false"); }
};

template <class Row>
std::vector<std::string> fields(const StoredRelation<Row> &relation, const Row &row) {
    Texts texts;
    put_columns(relation, row, texts);
    return texts.out;
}

// A run whose every field differs from every other, so that two columns swapped show.
StoredRun distinct_run() {
    StoredRun r;
    r.uuid = "3f0c2a4e-1b2c-4d3e-8f4a-5b6c7d8e9f01";
    r.plan_name = "p";
    r.plan_path = "plans/p.toml";
    r.plan_sha256 = "aa";
    r.started_at = "2026-12-23T06:12:03.123Z";
    r.ended_at = "2026-12-23T06:12:04.456Z";
    r.duration_s = 1.333;
    r.finished = true;
    r.stop_signal = 15;
    r.outcome = "FAIL";
    r.total = 3, r.passed = 4, r.failed = 5, r.errors = 6, r.not_run = 7, r.interrupted_items = 8;
    r.serial = "S1", r.station = "st", r.line = "L", r.operator_name = "op", r.hostname = "h";
    r.kivhost_version = "v", r.module_path = "m.so";
    r.module_size = 9;
    r.module_sha256 = "bb", r.descriptor_name = "d";
    r.descriptor_version = 10;
    r.device_name = "dev", r.device_sha256 = "cc";
    r.seed = 11;
    StoredItem item;
    item.position = 12;
    item.name = "acc", item.subcmd = "pcba", item.params = "{\"type\":\"acc\"}", item.verdict = "PASS";
    item.status = 13;
    item.duration_s = 0.25;
    item.message = "msg";
    item.expect = "fail";
    item.timeout_s = 2.5;
    StoredMeasurement m;
    m.attempt = 14;
    m.name = "z";
    m.value_text = "inf";
    m.low = 9.5;
    m.high_missing = true;
    m.unit = "m/s^2";
    m.inside = true;
    item.measurements.push_back(m);
    m = StoredMeasurement();
    m.name = "x";
    m.value = 0.125;
    m.low_missing = true;
    m.high = 0.5;
    m.unit = "m/s^2";
    item.measurements.push_back(m);
    StoredStream st;
    st.readings = 16;
    st.duration_s = 0.3;
    st.max_gap_ms = 21.5;
    st.non_finite = 17;
    st.stuck = true;
    st.axes = "{\"x\":{}}";
    item.stream = st;
    r.items.push_back(item);
    StoredItem bare;  // every optional unset, every text that may be NULL empty
    bare.position = 18;
    bare.name = "bare", bare.subcmd = "kiv", bare.verdict = "NOT RUN";
    r.items.push_back(bare);
    return r;
}

TEST_F(StoredColumns, RunReadsBackFieldForField) {
    SqliteStore db = SqliteStore::open_for_writing(dir_ + "/r.sqlite", false);
    StoredRun run = distinct_run();
    ASSERT_TRUE(db.append(run));
    EXPECT_FALSE(db.append(run));  // once under its UUID
    std::optional<StoredRun> back = db.read_run(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(fields(kRunsRelation, *back), fields(kRunsRelation, run));
    ASSERT_EQ(back->items.size(), run.items.size());
    for (size_t k = 0; k < run.items.size(); ++k) {
        const StoredItem &a = run.items[k], &b = back->items[k];
        EXPECT_EQ(fields(kItemsRelation, b), fields(kItemsRelation, a));
        ASSERT_EQ(b.measurements.size(), a.measurements.size());
        for (size_t j = 0; j < a.measurements.size(); ++j)
            EXPECT_EQ(fields(kMeasurementsRelation, b.measurements[j]), fields(kMeasurementsRelation, a.measurements[j]));
        ASSERT_EQ(b.stream.has_value(), a.stream.has_value());
        if (a.stream) {
            EXPECT_EQ(fields(kStreamFiguresRelation, *b.stream), fields(kStreamFiguresRelation, *a.stream));
        }
    }
    // What a line engineer's query sees: NULL where nothing was given.
    Statement q(db, "SELECT count(*) FROM items WHERE status IS NULL AND message IS NULL AND timeout_s IS NULL");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.integer(0), 1);
}

}  // namespace
}  // namespace kivhost
