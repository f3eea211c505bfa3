// The results database through kivhost itself: plan runs appended (whole, interrupted, many at
// once), databases refused before the module is called, and stats and limits on a history of
// seeded runs whose true values the profiles give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/kivhost_process.h"  // the one of every test folder, not this folder's
#include "temp_files.h"

namespace {

using nlohmann::json;

// Runs kivhost as a child process on plans written to a temporary folder, then judges it by its
// exit code, its output, its JSON report and the SQLite file it leaves. Each test gets a fresh
// folder and database path from the fixture; kivhost fills the file, and Db opens it separately to
// read rows back or to alter the schema before the next run. kSource has to stay above the profile
// paths built from it, because globals in one file are initialised in the order they are written.
const std::string kSource = KIV_SOURCE_DIR;

// SQLite's text of a REAL carries 15 digits.
bool same_number(const std::string &text, const json &value) {
    // The text must be a number and the JSON value not null: std::stod throws on "NULL", and
    // get<double> throws on a JSON null.
    double v = value.get<double>();
    // The tolerance is relative, so it scales with the figure: about 1.2e-12 for 11.78, well above
    // what rounding to 15 digits can change. For a value of 0 it shrinks to 0 and the text has to
    // be exactly zero.
    return std::fabs(std::stod(text) - v) <= 1e-13 * std::fabs(v);
}

// A database read back with SQLite, as a line engineer's query would.
class Db {
  public:
    // A path with no file yet is created rather than refused, which lets tests build foreign
    // databases from nothing. It also means that a test for a file's absence has to use access(),
    // not this class.
    explicit Db(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
    }
    // Closing also covers a failed open, since SQLite can hand back a handle with the error and
    // ignores a null one.
    ~Db() { sqlite3_close_v2(db_); }
    // Every row, columns as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string &sql) {
        // Takes a single statement, because sqlite3_prepare_v2 compiles just the first one in the
        // text; scripts of several go through exec.
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt *s = nullptr;
        // A query that does not compile fails the test and yields no rows. The statement is still
        // null then, so there is nothing to finalize.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char *t = sqlite3_column_text(s, i);
                row.push_back(t ? reinterpret_cast<const char *>(t) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(s);
        return out;
    }
    // The first column of the first row. With no row, or after a query that failed to compile, it
    // gives "(no row)", so a comparison fails with readable text instead of indexing an empty
    // vector.
    std::string one(const std::string &sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? "(no row)" : r[0][0];
    }
    // Runs every statement in the text in turn and stops at the first that fails. SQLite allocates
    // the error message, so it goes back through sqlite3_free, which accepts the null left by a
    // success.
    void exec(const std::string &sql) {
        char *error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << sql << ": " << error;
        sqlite3_free(error);
    }

  private:
    sqlite3 *db_ = nullptr;
};

// A board test of the accelerometer, z held against [z_low, z_high].
std::string acc_plan(const std::string &name, double z_low, double z_high) {
    // The x and y limits are fixed at ±0.5, so only z decides between the phones used here. The
    // text ends inside the item's parameters, so a caller can append further [[item]] tables. The
    // name goes between quotes unescaped and must hold no quote or backslash itself.
    std::ostringstream p;
    p << "name = \"" << name << "\"\n[[item]]\nname = \"acc board test\"\nsubcmd = \"pcba\"\n[item.params]\n"
      << "type = \"acc\"\ndelay = 20\nx_min_limit = -0.5\nx_max_limit = 0.5\ny_min_limit = -0.5\n"
      << "y_max_limit = 0.5\nz_min_limit = " << z_low << "\nz_max_limit = " << z_high << "\n";
    return p.str();
}

// The two phones that the tests contrast: with z limits of 9.3 to 10.3 the first passes the
// accelerometer board test and the second fails it.
const std::string kGoodPhone = kSource + "/profiles/good-phone.toml";
const std::string kAccelOffset = kSource + "/profiles/accel-offset.toml";

// Starts kivhost in three ways: kivhost() waits for one run, start() leaves it running so that a
// test can signal it, and run_together() overlaps several. They all go through start(), which
// keeps their output apart.
class KivhostDbFiles : public TempFiles {
  protected:
    void SetUp() override {
        // The base set-up comes first because both paths below are built from dir_.
        TempFiles::SetUp();
        // Whatever a test forgets, no run reaches a home folder's database.
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        // Only a path: no file exists there until a test's first plan run with --db makes one, so
        // tests can also cover the creation of a database.
        db_ = dir_ + "/results.sqlite";
    }
    Outcome kivhost(const std::vector<std::string> &args, double limit = 60) {
        return start(args).wait(limit);
    }
    Process start(const std::vector<std::string> &args) {
        // The count goes up before it is used in the names, so the third process writes out3 and
        // err3. Processes running at the same moment would otherwise overwrite each other's
        // output.
        ++runs_;
        return Process(args, dir_ + "/out" + std::to_string(runs_), dir_ + "/err" + std::to_string(runs_));
    }
    // Runs all of these at once; every one must pass.
    void run_together(const std::vector<std::vector<std::string>> &commands) {
        std::vector<Process> running;
        // All are started before the first wait. Waiting inside this loop would run them one after
        // another, and the tests of simultaneous appends would no longer have any overlap.
        for (const auto &args : commands) running.push_back(start(args));
        for (Process &p : running) {
            Outcome o = p.wait(120);
            // EXPECT rather than ASSERT, so that one failed run does not stop the loop from
            // waiting for the rest.
            EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        }
    }
    std::string db_;
    int runs_ = 0;
};

// Both suites share one set-up; the separate names let a test filter pick the single-feature tests
// or the ones that build a longer history.
class KivhostDb : public KivhostDbFiles {};
class KivhostDbHistory : public KivhostDbFiles {};

TEST_F(KivhostDb, RunRowsMatchTheJsonReport) {
    std::string report = dir_ + "/report.json";
    // The serial holds a quote and a semicolon on purpose: it has to come back from the runs table
    // character for character, which it would not if it were pasted into SQL text.
    Outcome o = kivhost({"plan", kSource + "/plans/phone.toml", "--db", db_, "--report", report, "-q", "--serial",
                         "SN'1; DROP TABLE runs", "--station", "ST-7", "--seed", "3"},
                        120);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    json r = json::parse(slurp(report));
    Db db(db_);
    // Two numbers: the schema's own version, 6, and the oldest schema version whose kivhost may
    // still write the file, 2.
    EXPECT_EQ(db.one("SELECT version || ' ' || min_writer_version FROM schema_info"), "6 2");
    EXPECT_EQ(db.one("PRAGMA user_version"), "2");  // what a kivhost of schema 2 reads as the version
    // WAL mode is stored in the database file, so this separate connection sees what kivhost set.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
    // In LIKE an underscore matches exactly one character, so this checks the length, the dashes
    // and the version digit. The 4 marks a random UUID; runs that get their id in a migration
    // carry a 5 instead.
    EXPECT_EQ(db.one("SELECT count(*) FROM runs WHERE uuid LIKE '________-____-4___-____-____________'"), "1");
    auto run = db.rows("SELECT plan_name, total, passed, failed, errors, not_run, finished, interrupted, outcome, "
                       "serial, station, seed, module_sha256, device_name FROM runs");
    ASSERT_EQ(run.size(), 1u);
    // In the order of the SELECT, the three zeros after the passed count are failed, errors and
    // not run; then come finished 1 and interrupted 0. The two counts and the module's hash are
    // taken from the report, so a changed plan or module needs no edit here.
    EXPECT_EQ(run[0], (std::vector<std::string>{"phone", std::to_string(r["items_total"].get<int>()),
                                                std::to_string(r["items_passed"].get<int>()), "0", "0", "0", "1",
                                                "0", "PASS", "SN'1; DROP TABLE runs", "ST-7", "3",
                                                r["identity"]["module"]["sha256"].get<std::string>(),
                                                "built-in phone"}));
    EXPECT_EQ(r["identity"]["seed"], 3);

    // Every item, and every measurement and stream figure as the report has them.
    auto items = db.rows("SELECT id, name, subcmd, verdict, status FROM items ORDER BY position");
    // Stops here on a mismatch because the loop uses one index for both lists; sorting by position
    // puts the rows in the report's order.
    ASSERT_EQ(items.size(), r["items"].size());
    for (size_t i = 0; i < items.size(); ++i) {
        const json &item = r["items"][i];
        EXPECT_EQ(items[i][1], item["name"]);
        EXPECT_EQ(items[i][3], item["outcome"]);
        EXPECT_EQ(items[i][4], std::to_string(item["status"].get<int>()));
        // An item's final figures sit under "reported" for a board test or "stream" for a judged
        // stream. An item with neither leaves the list empty, and then the table must hold no such
        // rows for it either.
        std::vector<json> want;
        if (item["measurements"].contains("reported")) want = item["measurements"]["reported"].get<std::vector<json>>();
        if (item["measurements"].contains("stream")) want = item["measurements"]["stream"].get<std::vector<json>>();
        // A null attempt marks an item's final figures. The values of single attempts share the
        // table but carry their attempt's number, and without this condition they would be counted
        // too.
        auto got = db.rows("SELECT name, value, low, high, unit, inside FROM measurements WHERE attempt IS NULL AND "
                           "item_id = " + items[i][0] + " ORDER BY id");
        ASSERT_EQ(got.size(), want.size()) << item["name"];
        for (size_t m = 0; m < got.size(); ++m) {
            EXPECT_EQ(got[m][0], want[m]["name"]);
            EXPECT_TRUE(same_number(got[m][1], want[m]["value"])) << got[m][1] << " " << want[m]["value"];
            EXPECT_TRUE(same_number(got[m][3], want[m]["high"])) << got[m][3] << " " << want[m]["high"];
            EXPECT_EQ(got[m][4], want[m]["unit"]);
            EXPECT_EQ(got[m][5], want[m]["inside"].get<bool>() ? "1" : "0");
        }
        if (item["measurements"].contains("attempts")) {
            size_t attempts = 0;
            // Attempts are checked by number of rows only: the sum over all attempts of the
            // measurements each one lists.
            for (const json &a : item["measurements"]["attempts"]) attempts += a["measurements"].size();
            EXPECT_EQ(db.one("SELECT count(*) FROM measurements WHERE attempt IS NOT NULL AND item_id = " + items[i][0]),
                      std::to_string(attempts));
        }
        if (item.contains("stream")) {
            auto s = db.rows("SELECT readings, rate_hz, non_finite, stuck, axes FROM stream_figures WHERE item_id = " +
                             items[i][0]);
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0][0], std::to_string(item["stream"]["readings"].get<int>()));
            EXPECT_TRUE(same_number(s[0][1], item["stream"]["rate_hz"])) << s[0][1];
            // Both columns are joined into one string, so "00" means no reading that is not finite
            // and no stuck sensor.
            EXPECT_EQ(s[0][2] + s[0][3], "00");
            // The axes column is JSON text keyed by axis name, while the report keeps an array
            // with z at index 2. The figures are not REAL columns, so they are held to the tighter
            // EXPECT_DOUBLE_EQ instead of same_number.
            json axes = json::parse(s[0][4]);
            EXPECT_DOUBLE_EQ(axes["z"]["mean"].get<double>(), item["stream"]["axes"][2]["mean"].get<double>());
            EXPECT_DOUBLE_EQ(axes["z"]["sd"].get<double>(), item["stream"]["axes"][2]["sd"].get<double>());
        }
    }
    EXPECT_EQ(db.one("SELECT count(*) FROM stream_figures"), "1");

    // One run is too few to propose limits from: said, not invented.
    o = kivhost({"limits", "--from-passing", "--db", db_, "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    json limits = json::parse(o.out);
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(limits["measurements"].empty());
    for (const json &m : limits["measurements"]) {
        EXPECT_EQ(m["count"], 1);
        EXPECT_TRUE(m["low"].is_null() && m["high"].is_null());
        EXPECT_EQ(m["note"], "too few values for limits");
    }
}

TEST_F(KivhostDb, InterruptedRunKeepsItsFinishedItemsOnly) {
    // Three items: one that finishes quickly, a 20-second stream that is still running when the
    // signal lands, and one that must never start.
    std::string plan = write("plan.toml", acc_plan("cut", 9.3, 10.3) +
                                              "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\nseconds = 20\n"
                                              "[item.params]\ntype = \"acc\"\ndelay = 20\n" +
                                              "[[item]]\nname = \"after\"\nsubcmd = \"pcba\"\n[item.params]\n"
                                              "type = \"gyr\"\n");
    Process p = start({"plan", plan, "--db", db_});
    // The signal is tied to the first item's result line rather than to a delay, so the item is
    // known to be finished however slow the machine is.
    ASSERT_TRUE(p.signal_when("[1/3] acc board test: ", SIGINT));
    Outcome o = p.wait(30);
    // The shell's convention for death by signal: 128 plus SIGINT's number, 2. The stop_signal
    // column below holds that same 2.
    EXPECT_EQ(o.exit_code, 130) << o.out << o.err;
    Db db(db_);
    // The three items are all accounted for in the run's counts: one passed, one interrupted, one
    // not run. Only the finished one has a row in items, and the cut stream leaves no figures.
    EXPECT_EQ(db.rows("SELECT finished, interrupted, stop_signal, outcome, passed, interrupted_items, not_run "
                      "FROM runs"),
              (std::vector<std::vector<std::string>>{{"0", "1", "2", "INTERRUPTED", "1", "1", "1"}}));
    EXPECT_EQ(db.rows("SELECT name, verdict FROM items"),
              (std::vector<std::vector<std::string>>{{"acc board test", "PASS"}}));
    EXPECT_EQ(db.one("SELECT count(*) FROM stream_figures"), "0");
}

TEST_F(KivhostDb, DatabaseThatCannotTakeTheRunStopsItBeforeTheModule) {
    std::string plan = write("plan.toml", acc_plan("p", 9.3, 10.3));
    // Each Db below is a temporary that closes at the end of its statement, so kivhost later finds
    // the file without another connection on it. The newer file has no tables at all, so its
    // refusal has to come from user_version alone.
    std::string newer = dir_ + "/newer.sqlite", other = dir_ + "/other.sqlite";
    { Db(newer).exec("PRAGMA user_version = 7"); }  // the oldest kivhost that may write it: schema 7
    { Db(other).exec("CREATE TABLE parts (id INTEGER)"); }
    // One page's worth of bytes without SQLite's header, which makes SQLite itself report that the
    // file is not a database.
    write("junk.sqlite", std::string(4096, 'x'));
    struct Case {
        std::string db, reason;
    };
    // Covers a missing folder, a folder, a device, a schema that is too new, another program's
    // database and a file that is no database. The reason is matched as a part of the message,
    // beside the quoted path.
    const Case cases[] = {
        {dir_ + "/missing/results.sqlite", "its folder '" + dir_ + "/missing' does not exist"},
        {dir_, "Is a directory"},
        {"/dev/full", "not a regular file"},
        {newer, "has schema version 7, which only a kivhost of schema version 7 or newer may write (this one knows 6)"},
        {other, "is a SQLite database but not a kivhost results database"},
        {dir_ + "/junk.sqlite", "file is not a database"},
    };
    // One report path and one log path serve all the cases, so a file left by any case makes the
    // checks of the later ones fail too.
    std::string report = dir_ + "/report.json", log = dir_ + "/station.log";
    for (const Case &c : cases) {
        Outcome o = kivhost({"plan", plan, "--db", c.db, "--report", report, "--log-file", log});
        EXPECT_EQ(o.exit_code, 2) << c.db << "\n" << o.err;  // bad input, as a --report in a missing folder
        EXPECT_EQ(lines(o.err), 1u) << o.err;
        EXPECT_TRUE(contains(o.err, "kivhost: ") && contains(o.err, "'" + c.db + "'") && contains(o.err, c.reason))
            << o.err;
        EXPECT_EQ(o.out, "");
        // The report is written before the module is first called: it never was.
        EXPECT_NE(access(report.c_str(), F_OK), 0) << c.db;
        EXPECT_NE(access(log.c_str(), F_OK), 0) << c.db;
    }
    EXPECT_EQ(Db(newer).one("PRAGMA user_version"), "7");  // left as it was
    // A reader refuses the newer file with the same status as a writer.
    EXPECT_EQ(kivhost({"stats", "--db", newer}).exit_code, 2);

    // Asking for a database and for none in one command is bad input; neither option silently
    // wins.
    Outcome both = kivhost({"plan", plan, "--db", db_, "--no-db"});
    EXPECT_EQ(both.exit_code, 2) << both.err;
}

TEST_F(KivhostDb, FailedAppendFailsTheRunAndKeepsTheReports) {
    std::string plan = write("plan.toml", acc_plan("p", 9.3, 10.3));
    // A good run first, since the trigger needs an existing items table to attach to.
    ASSERT_EQ(kivhost({"plan", plan, "--db", db_, "-q"}).exit_code, 0);
    // Stands in for a full disk: RAISE(ABORT) makes the insert of an item fail with this text,
    // after the run's own row has gone in. That order shows whether the run and its items are
    // written in one transaction.
    Db(db_).exec("CREATE TRIGGER full BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    std::string report = dir_ + "/report.json";
    Outcome o = kivhost({"plan", plan, "--db", db_, "--report", report, "-q"});
    // Status 3 is for output that could not be written, as opposed to 2 for bad input. The report
    // still says finished, because the plan itself ran to its end.
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_EQ(o.err, "kivhost: cannot write results database '" + db_ + "': disk full\n");
    EXPECT_TRUE(json::parse(slurp(report))["finished"].get<bool>());
    EXPECT_EQ(Db(db_).one("SELECT count(*) FROM runs"), "1");  // the run's row went with its items
}

// A file of version 1 (before run UUIDs) is brought up to date by the next kivhost that opens
// it, a reader too: its runs keep their rows and get an id each derived from the run and its
// row, the same in every copy of the file, and its figures stay. The oldest kivhost that may
// write it is of schema 2 (PRAGMA user_version, which that one reads as the version).
TEST_F(KivhostDb, VersionOneFileIsMigratedAndKeepsItsRuns) {
    std::string plan = write("plan.toml", acc_plan("p", 9.3, 10.3));
    for (int i = 0; i < 2; ++i) ASSERT_EQ(kivhost({"plan", plan, "--db", db_, "-q", "--seed", std::to_string(i + 1)}).exit_code, 0);
    Outcome before = kivhost({"stats", "--db", db_, "--json"});
    {
        Db db(db_);
        // Takes away what later schemas added, so the file looks like version 1. SQLite will not
        // drop a column that an index uses, so runs_uuid goes before uuid. A table, index or
        // column added by a newer schema needs its own drop here, or the file stops resembling an
        // old one.
        db.exec("DROP TABLE station_state; DROP INDEX runs_station_started; DROP INDEX runs_started; "
                "DROP TABLE alarms; DROP TABLE schema_info; DROP INDEX runs_uuid; DROP INDEX measurements_reported; "
                "ALTER TABLE runs DROP COLUMN uuid; DROP INDEX runs_serial_started; ALTER TABLE runs DROP COLUMN report_path; "
                "PRAGMA user_version = 1");
        // Two runs alike in every stored field stay two.
        db.exec("CREATE TEMP TABLE twin AS SELECT * FROM runs WHERE id = 2; UPDATE twin SET id = 3; "
                "INSERT INTO runs SELECT * FROM twin");
    }
    std::string copy = dir_ + "/copy.sqlite";
    // Copied after the block above has closed its connection, which folds the write-ahead log back
    // into the main file, and before any kivhost has opened it. The two files therefore migrate
    // independently from the same start.
    std::filesystem::copy_file(db_, copy);
    // This stats call is what migrates the first file; the copy stays at version 1 until its own
    // call further down.
    Outcome after = kivhost({"stats", "--db", db_, "--json"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(json::parse(after.out)["measurements"][0]["count"], 2) << "an item-less copy of a run adds no value";
    Db db(db_), other(copy);
    EXPECT_EQ(db.one("PRAGMA user_version"), "2");
    EXPECT_EQ(db.one("SELECT version || ' ' || min_writer_version FROM schema_info"), "6 2");
    // Three runs, three different ids: the twins differ only in their row number, so that number
    // has to go into the id. The 5 marks a UUID derived from data instead of a random one, which
    // is how both copies can agree.
    EXPECT_EQ(db.one("SELECT count(DISTINCT uuid) FROM runs WHERE uuid LIKE '________-____-5___-____-____________'"), "3");
    ASSERT_EQ(kivhost({"stats", "--db", copy}).exit_code, 0);
    EXPECT_EQ(db.rows("SELECT id, uuid FROM runs ORDER BY id"), other.rows("SELECT id, uuid FROM runs ORDER BY id"));
    // Migrated once: the ids stay.
    const std::string first_three = "SELECT group_concat(uuid) FROM (SELECT uuid FROM runs WHERE id <= 3 ORDER BY id)";
    std::string ids = db.one(first_three);
    ASSERT_EQ(kivhost({"plan", plan, "--db", db_, "-q"}).exit_code, 0);
    // Two original runs, the twin and the one just added.
    EXPECT_EQ(db.one("SELECT count(*) FROM runs"), "4");
    EXPECT_EQ(db.one(first_three), ids);
    (void)before;
}

// Stations upgrade one by one: a database that a newer kivhost migrated (here a simulated
// schema 7 that added a table and a column) is written and read by this one as long as its
// oldest writer's version is not above this one's, and refused in one line when it is.
TEST_F(KivhostDb, NewerSchemaIsWrittenWhileItsOldestWriterIsNotNewer) {
    std::string plan = write("plan.toml", acc_plan("p", 9.3, 10.3));
    struct Case {
        int min_writer;
        int exit_code;
    };
    // This kivhost knows schema 6, so an oldest writer of 2 or 6 is accepted and 7 is refused with
    // status 2. The 6 checks that the limit itself is included.
    for (const Case &c : {Case{2, 0}, Case{6, 0}, Case{7, 2}}) {
        std::string db = dir_ + "/newer-" + std::to_string(c.min_writer) + ".sqlite";
        ASSERT_EQ(kivhost({"plan", plan, "--db", db, "-q", "--serial", "A"}).exit_code, 0);
        {
            Db newer(db);
            // Both places that hold the version are changed together: schema_info, with the
            // schema's own version and its oldest writer, and user_version, which carries only the
            // oldest writer.
            newer.exec("ALTER TABLE runs ADD COLUMN fixture TEXT; CREATE TABLE unit_notes (serial TEXT, note TEXT); "
                       "UPDATE schema_info SET version = 7, min_writer_version = " + std::to_string(c.min_writer) +
                       "; PRAGMA user_version = " + std::to_string(c.min_writer));
        }
        Outcome o = kivhost({"plan", plan, "--db", db, "-q", "--serial", "B"});
        EXPECT_EQ(o.exit_code, c.exit_code) << c.min_writer << ": " << o.err;
        Outcome stats = kivhost({"stats", "--db", db, "--json"});
        EXPECT_EQ(stats.exit_code, c.exit_code) << stats.err;
        Db after(db);
        // An accepted write must not set the version back to 6; that would hide from other
        // stations that the newer columns exist.
        EXPECT_EQ(after.one("SELECT version || ' ' || min_writer_version FROM schema_info"),
                  "7 " + std::to_string(c.min_writer)) << "left as the newer kivhost made it";
        if (c.exit_code == 0) {
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(after.one("SELECT group_concat(serial) FROM runs"), "A,B");
            // Run A was stored before the change of schema and run B after it, and stats has to
            // count both.
            EXPECT_EQ(json::parse(stats.out)["items"][0]["units"], 2);
        } else {
            EXPECT_EQ(o.err, "kivhost: results database '" + db + "' has schema version 7, which only a kivhost of "
                             "schema version 7 or newer may write (this one knows 6); use a newer kivhost\n");
            // Only run A is left: the refused plan added nothing.
            EXPECT_EQ(after.one("SELECT count(*) FROM runs"), "1");
        }
    }
}

// kivhost's own data folder and the files it starts there are for their owner only; a file
// already there keeps its mode.
TEST_F(KivhostDb, DefaultDataFolderAndNewFilesAreTheOwnersOnly) {
    std::string plan = write("plan.toml", acc_plan("p", 9.3, 10.3));
    // No --db here, so kivhost picks its default place, which the fixture's XDG_DATA_HOME moves
    // into the test's folder.
    ASSERT_EQ(kivhost({"plan", plan, "-q"}).exit_code, 0);
    auto mode = [](const std::string &path) {
        struct stat st {};
        // Keeps the permission bits along with set-id and sticky, without the file type. A missing
        // file gives -1, which no real mode can equal.
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    std::string folder = dir_ + "/data/kivhost";
    EXPECT_EQ(mode(folder), 0700);
    EXPECT_EQ(mode(folder + "/results.sqlite"), 0600);
    // Opens the file to the group, as an administrator might, so the next run shows whether
    // kivhost tightens it again.
    chmod((folder + "/results.sqlite").c_str(), 0640);
    ASSERT_EQ(kivhost({"plan", plan, "-q"}).exit_code, 0);
    EXPECT_EQ(mode(folder + "/results.sqlite"), 0640) << "an existing file's mode changed";
    EXPECT_EQ(Db(folder + "/results.sqlite").one("SELECT count(*) FROM runs"), "2");
}

TEST_F(KivhostDb, ManyStationsAppendAtOnce) {
    std::string plan = write("plan.toml", acc_plan("p", 9.3, 10.3));
    std::vector<std::vector<std::string>> commands;
    // No database exists when the sixteen start, so they compete to create it as well as to append
    // to it. A serial for each makes a lost run visible in the distinct count.
    for (int i = 0; i < 16; ++i) commands.push_back({"plan", plan, "--db", db_, "-q", "--serial", "C" + std::to_string(i)});
    run_together(commands);
    Db db(db_);
    EXPECT_EQ(db.one("SELECT count(DISTINCT serial) FROM runs"), "16");
    EXPECT_EQ(db.one("SELECT count(*) FROM items"), "16");
    // Sixteen runs of one item with x, y and z each: 16 × 3 = 48.
    EXPECT_EQ(db.one("SELECT count(*) FROM measurements WHERE attempt IS NULL"), "48");
}

TEST_F(KivhostDb, SeedZeroIsTheUsualNoiseAndAnotherSeedIsNot) {
    std::vector<std::string> pcba{"run", "pcba", "type=acc", "-q"};
    Outcome plain = kivhost(pcba), zero = kivhost({"run", "pcba", "type=acc", "-q", "--seed", "0"}),
            seven = kivhost({"run", "pcba", "type=acc", "-q", "--seed", "7"});
    EXPECT_EQ(zero.out, plain.out);
    EXPECT_NE(seven.out, plain.out);
    EXPECT_TRUE(contains(seven.out, "measured: z = 9.8")) << seven.out;
    // The same seed given in a profile has to produce the very output that --seed 7 does, so the
    // two ways share one noise source.
    std::string profile = write("seeded.toml", "base = \"" + kGoodPhone + "\"\n[[sensor]]\nname = \"BMI160 "
                                "Accelerometer\"\nsignal = { value = [0.0, 0.0, 9.81], noise = 0.02, seed = 7 }\n");
    Outcome from_profile = kivhost({"run", "pcba", "type=acc", "-q", "--device", profile});
    EXPECT_EQ(from_profile.out, seven.out);
    // A negative number, 2^63 (one more than the largest signed 64-bit integer), a word that
    // parses as a floating-point number, and a fraction: all are refused rather than wrapped or
    // rounded.
    for (const char *bad : {"-1", "9223372036854775808", "nan", "1.5"})
        EXPECT_EQ(kivhost({"run", "pcba", "type=acc", "-q", "--seed", bad}).exit_code, 2) << bad;
}

// The accelerometer's z and its noise as a profile (or the profile it is based on) gives them.
std::pair<double, double> profile_z(const std::string &path) {
    toml::table t = toml::parse_file(path);
    // NaN marks a figure that the file does not give, so the caller can tell it from a real 0.
    double z = NAN, noise = NAN;
    for (auto &&sensor : *t["sensor"].as_array()) {
        const toml::table &s = *sensor.as_table();
        // Sensors are matched by name since a profile may list others. The file must have a sensor
        // array, as the loop dereferences it unchecked, and so must its base if that is consulted.
        if (s["name"].value_or(std::string()) != "BMI160 Accelerometer") continue;
        z = s["signal"]["value"][2].value_or(NAN);
        noise = s["signal"]["noise"].value_or(NAN);
    }
    // A profile may change the value and leave the noise to its base, which is then read the same
    // way, through further bases if need be. The base's name is looked up in the profiles folder.
    // Only the noise is inherited: a missing z stays NaN.
    if (std::isnan(noise) && t["base"]) noise = profile_z(kSource + "/profiles/" + t["base"].value_or(std::string())).second;
    return {z, noise};
}

const json *find_measurement(const json &stats, const std::string &plan, const std::string &name) {
    // Gives the first match, or null if there is none. The pointer leads into the caller's JSON,
    // which has to outlive it.
    for (const json &m : stats["measurements"])
        if (m["plan"] == plan && m["name"] == name) return &m;
    return nullptr;
}

TEST_F(KivhostDbHistory, StatsAndLimitsOfThirtySeededPhones) {
    const int kRuns = 30;
    // An upper limit of 12.5 lets the offset phone pass as well, where the 10.3 of other tests
    // fails it. run_together requires that every run passes.
    std::string good = write("good.toml", acc_plan("good", 9.3, 12.5));
    std::string offset = write("offset.toml", acc_plan("offset", 9.3, 12.5));
    std::vector<std::vector<std::string>> commands;
    for (int i = 1; i <= kRuns; ++i) {
        commands.push_back({"plan", good, "--device", kGoodPhone, "--db", db_, "-q", "--seed", std::to_string(i),
                            "--serial", "G" + std::to_string(i)});
        commands.push_back({"plan", offset, "--device", kAccelOffset, "--db", db_, "-q", "--seed",
                            std::to_string(i), "--serial", "F" + std::to_string(i)});
        // Two commands per seed, so six seeds make a batch; this bounds how many processes run at
        // once. The 60 commands fill five batches exactly, and the call after the loop picks up a
        // remainder if kRuns changes.
        if (commands.size() == 12) {
            run_together(commands);
            commands.clear();
        }
    }
    run_together(commands);
    // Shows that the seeds do vary the measurement. It asks for more than half, not all 30,
    // because two seeds may give the same rounded value.
    EXPECT_GT(std::stoi(Db(db_).one("SELECT count(DISTINCT m.value) FROM measurements m JOIN items i ON i.id = "
                                     "m.item_id JOIN runs r ON r.id = i.run_id WHERE m.name = 'z' AND attempt IS "
                                     "NULL AND r.plan_name = 'good'")),
              kRuns / 2);

    Outcome o = kivhost({"stats", "--db", db_, "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    json stats = json::parse(o.out);
    for (auto [plan, profile] : {std::pair{"good", kGoodPhone}, std::pair{"offset", kAccelOffset}}) {
        auto [z, noise] = profile_z(profile);
        ASSERT_FALSE(std::isnan(z) || std::isnan(noise)) << profile;
        const json *m = find_measurement(stats, plan, "z");
        ASSERT_NE(m, nullptr) << plan;
        EXPECT_EQ((*m)["count"], kRuns);
        // Three standard errors of a mean of 30 values: for a noise of 0.02 that is 3 × 0.02 /
        // 5.48, about 0.011.
        EXPECT_NEAR((*m)["mean"].get<double>(), z, 3 * noise / std::sqrt(kRuns)) << plan;
        // The spread of 30 values is itself known only to about 13 % (1 / √58), so 40 % is again
        // some three standard errors.
        EXPECT_NEAR((*m)["sd"].get<double>(), noise, 0.4 * noise) << plan;
        double sd = (*m)["sd"], mean = (*m)["mean"];
        // Cpk is the distance to the nearer limit over three standard deviations. With a mean of
        // 9.81 and an sd of 0.02, the lower limit is nearer: 0.51 / 0.06 = 8.5.
        EXPECT_NEAR((*m)["cpk"].get<double>(), std::min(12.5 - mean, mean - 9.3) / (3 * sd), 1e-9);
    }
    o = kivhost({"stats", "--db", db_, "--plan", "good"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // The match includes the spaces between columns, so a change in the table's layout or widths
    // shows up here.
    EXPECT_TRUE(contains(o.out, "good: acc board test  30    30     100.0 %           100.0 %")) << o.out;
    EXPECT_FALSE(contains(o.out, "offset")) << o.out;
    o = kivhost({"stats", "--db", db_, "--since", "2999-01-01"});
    EXPECT_EQ(o.out, "no runs in '" + db_ + "' that match\n");

    // Limits of mean ± 6 sd, written into a plan that then runs.
    std::string proposed = dir_ + "/proposed.toml";
    o = kivhost({"limits", "--from-passing", "--db", db_, "--plan", "good", "--json", "--write-plan", proposed});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    json limits = json::parse(o.out);
    const json *z = find_measurement(limits, "good", "z");
    ASSERT_NE(z, nullptr);
    const json *zs = find_measurement(stats, "good", "z");
    // Limits and stats have to work from the same mean and sd. With 9.81 and 0.02 the low limit
    // would be 9.81 - 0.12 = 9.69.
    EXPECT_NEAR((*z)["low"].get<double>(), (*zs)["mean"].get<double>() - 6 * (*zs)["sd"].get<double>(), 1e-9);
    // The percentiles, against the values sorted here.
    std::vector<double> values;
    for (const auto &row : Db(db_).rows("SELECT m.value FROM measurements m JOIN items i ON i.id = m.item_id JOIN "
                                        "runs r ON r.id = i.run_id WHERE r.plan_name = 'good' AND m.name = 'z' "
                                        "AND m.attempt IS NULL"))
        values.push_back(std::stod(row[0]));
    std::sort(values.begin(), values.end());
    ASSERT_EQ(values.size(), static_cast<size_t>(kRuns));
    // Percentiles interpolate between ranks counted from 0. Here the rank is 0.999 × 29 = 28.971,
    // so the result lies 97.1 % of the way from values[28] to values[29]; the 0.1 % one has rank
    // 0.029, just above values[0]. Taking the last two values holds up to 1001 runs.
    double at = 0.999 * (kRuns - 1);  // 99.9 %: between the last two
    EXPECT_NEAR((*z)["p99_9"].get<double>(), values[kRuns - 2] + (at - (kRuns - 2)) * (values[kRuns - 1] - values[kRuns - 2]), 1e-9);
    EXPECT_NEAR((*z)["p0_1"].get<double>(), values[0] + 0.001 * (kRuns - 1) * (values[1] - values[0]), 1e-9);
    toml::table written = toml::parse_file(proposed);
    EXPECT_EQ(written["name"].value_or(std::string()), "good");
    // Looser than the 1e-9 used above, which leaves room for limits that are rounded when they are
    // written into the plan.
    EXPECT_NEAR(written["item"][0]["params"]["z_min_limit"].value_or(0.0), (*z)["low"].get<double>(), 1e-4);
    EXPECT_NEAR(written["item"][0]["params"]["z_max_limit"].value_or(0.0), (*z)["high"].get<double>(), 1e-4);
    // With --no-db the trial run stays out of the history that the remaining checks use.
    o = kivhost({"plan", proposed, "--no-db", "-q"});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "1 item: 1 passed")) << o.out;
    EXPECT_EQ(kivhost({"limits", "--from-passing", "--db", db_, "--write-plan", proposed}).exit_code, 2)
        << "two plans: which one is to be written";
}

TEST_F(KivhostDbHistory, YieldsCountUnitsBySerial) {
    std::string plan = write("plan.toml", acc_plan("yield", 9.3, 10.3));
    // A fails then passes; B passes; C fails twice; a phone without a serial passes.
    const std::pair<const char *, const std::string *> sequence[] = {
        {"A", &kAccelOffset}, {"B", &kGoodPhone}, {"A", &kGoodPhone}, {"C", &kAccelOffset}, {"C", &kAccelOffset},
        {"", &kGoodPhone}};
    for (auto [serial, profile] : sequence) {
        std::vector<std::string> args{"plan", plan, "--device", *profile, "--db", db_, "-q"};
        // An empty serial leaves the option out altogether, which is not the same as passing an
        // empty one.
        if (*serial) args.insert(args.end(), {"--serial", serial});
        Outcome o = kivhost(args);
        // The expected status follows from which profile the entry points to, compared by address,
        // so the sequence has to refer to these two globals and not to copies of them.
        EXPECT_EQ(o.exit_code, profile == &kGoodPhone ? 0 : 1) << o.err;
    }
    Outcome o = kivhost({"stats", "--db", db_, "--json", "--since", "2000-01-01"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    json item = json::parse(o.out)["items"][0];
    EXPECT_EQ(item["runs"], 6);
    // A, B and C are three units, and the run without a serial counts as a fourth. C's two
    // failures are still one unit, so the yields divide by 4 and not by the 6 runs.
    EXPECT_EQ(item["units"], 4);
    EXPECT_DOUBLE_EQ(item["first_pass_yield"].get<double>(), 2.0 / 4);  // B and the one without
    EXPECT_DOUBLE_EQ(item["final_yield"].get<double>(), 3.0 / 4);       // and A

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"stats", "--db", dir_ + "/none.sqlite"}, "no results database '" + dir_ + "/none.sqlite'"},
        {{"stats", "--db", db_, "--since", "last week"}, "--since 'last week' is no date"},
        {{"limits", "--from-passing", "--db", db_, "--sigma", "nan"}, "--sigma: 'nan' is not a decimal number"},
        {{"limits", "--from-passing", "--db", db_, "--sigma", "0"}, "--sigma must be a number above 0"},
        {{"limits", "--db", db_}, "--from-passing is required"},
    };
    // A missing database, a bad date, a sigma that is no number, a sigma of 0 and a missing
    // required option: each must end with status 2 and a single line of error.
    for (const auto &[args, message] : refused) {
        o = kivhost(args);
        EXPECT_EQ(o.exit_code, 2) << message;
        EXPECT_EQ(lines(o.err), 1u) << o.err;
        EXPECT_TRUE(contains(o.err, message)) << o.err;
    }
    EXPECT_NE(access((dir_ + "/none.sqlite").c_str(), F_OK), 0);  // reading never creates one
}

}  // namespace
