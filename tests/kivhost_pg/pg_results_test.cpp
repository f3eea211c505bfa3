// The results database on a real PostgreSQL server, through kivhost itself: runs appended once
// and read back with the same figures as from SQLite, 32 stations at once, the errors that stop
// a run before the module loads, and the spool when the server goes away.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivhost_process.h"
#include "../kivhost/pty_session.h"
#include "results/results_pg.h"
#include "results/stored_columns.h"
#include "temp_files.h"

namespace {

using nlohmann::json;

// KIV_SOURCE_DIR is a macro the build defines as a string. Both the cluster script and the faulty
// device profile in the history test are found from it, so the working directory doesn't matter to
// those two paths.
const std::string kSource = KIV_SOURCE_DIR;
const std::string kClusterScript = kSource + "/scripts/pg-cluster.sh";

// A cluster that scripts/pg-cluster.sh started, as its state file says.
struct Cluster {
    // The file's key=value pairs. The connection strings need host, port, user and password; a
    // skip entry holds the reason why there is no server to test on.
    std::map<std::string, std::string> state;

    // Splits at the first '=', so a value may hold further ones: "password=a=b" gives the key
    // "password" and the value "a=b". A line without '=' is passed over, and of two lines with the
    // same key the later wins.
    static Cluster read(const std::string &path) {
        Cluster c;
        std::stringstream in(slurp(path));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) c.state[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return c;
    }
    // at() throws std::out_of_range when the key is missing, so the connection strings are built
    // after REQUIRE_CLUSTER has let the test go on.
    std::string password() const { return state.at("password"); }
    // libpq's key=value form, as the superuser.
    std::string conninfo(const std::string &db) const {
        // The values go in unquoted, which holds as long as none of them has a space, a quote or a
        // backslash; libpq would need quoting for those.
        return "host=" + state.at("host") + " port=" + state.at("port") + " user=" + state.at("user") +
               " password=" + password() + " dbname=" + db;
    }
    // The host stands in the query instead of after the '@', where a socket directory's slashes
    // would need escaping. The expected messages rely on this shape: "@/", the database, then
    // "?host=". Nothing is percent-encoded, so the password must hold no character that has a
    // meaning in a URI.
    std::string uri(const std::string &db) const {
        return "postgresql://" + state.at("user") + ":" + password() + "@/" + db + "?host=" + state.at("host") +
               "&port=" + state.at("port");
    }
    // An empty database of its own for a test.
    std::string fresh_database(const std::string &name) const {
        // Connects to "postgres" because a session cannot drop the database it is connected to.
        // The nontransaction is needed too: PostgreSQL refuses CREATE DATABASE and DROP DATABASE
        // inside a transaction block.
        pqxx::connection c(conninfo("postgres"));
        pqxx::nontransaction t(c);
        // FORCE ends sessions still open on a database left by an earlier run, which would
        // otherwise make the DROP fail.
        t.exec("DROP DATABASE IF EXISTS " + t.quote_name(name) + " WITH (FORCE)");
        t.exec("CREATE DATABASE " + t.quote_name(name));
        return name;
    }
    // The first column of the first row as text, so counts are compared with strings such as "7"
    // and booleans with "t" or "f". No row and an SQL null both give "NULL". Each call opens its
    // own connection, so it works again after the server has been stopped and resumed.
    std::string one(const std::string &db, const std::string &sql) const {
        pqxx::connection c(conninfo(db));
        pqxx::nontransaction t(c);
        pqxx::result r = t.exec(sql);
        return r.empty() || r[0][0].is_null() ? "NULL" : r[0][0].as<std::string>();
    }
};

// Whether the tests can go on: without server binaries they skip in one line, except in CI.
bool usable(const std::string &state_file, Cluster &cluster, std::string &why) {
    // A missing file and a file with a skip entry are different cases: the text set here doesn't
    // mention server binaries, so REQUIRE_CLUSTER turns it into a failure, not a skip.
    if (access(state_file.c_str(), F_OK) != 0) {
        why = "no cluster: '" + state_file + "' is missing (did scripts/pg-cluster.sh start fail?)";
        return false;
    }
    cluster = Cluster::read(state_file);
    // count() looks without inserting; operator[] would add an empty skip entry to the map.
    if (cluster.state.count("skip")) {
        why = cluster.state["skip"];
        return false;
    }
    return true;
}

// A macro because FAIL and GTEST_SKIP return from the function they stand in, which has to be the
// test body itself. A skip needs both that KIV_CI isn't "1" and that the reason names the missing
// server binaries. Any other reason, such as a missing state file, fails on a developer's machine
// as well.
#define REQUIRE_CLUSTER(state_file, cluster)                                                         \
    do {                                                                                             \
        std::string why;                                                                             \
        if (!usable(state_file, cluster, why)) {                                                     \
            const char *ci = std::getenv("KIV_CI");                                                  \
            if ((ci && std::string(ci) == "1") || !contains(why, "no PostgreSQL server binaries")) \
                FAIL() << why;                                                                       \
            GTEST_SKIP() << "PostgreSQL tests skipped: " << why;                                     \
        }                                                                                            \
    } while (0)

// Two JSON documents equal but for the database's name, numbers to 1e-9 of their size.
void expect_same_figures(const json &a, const json &b, const std::string &where) {
    // Numbers come before the type check, since the JSON library gives 7 and 7.0 different types
    // and the two databases may differ in that. The tolerance is relative above 1 and absolute
    // below: 1000 may be off by 1e-6, 0.01 by 1e-9.
    if (a.is_number() && b.is_number()) {
        double x = a.get<double>(), y = b.get<double>();
        EXPECT_LE(std::fabs(x - y), 1e-9 * std::max(1.0, std::max(std::fabs(x), std::fabs(y)))) << where << ": " << x
                                                                                                << " vs " << y;
        return;
    }
    // A failed ASSERT leaves just this level of the recursion; the caller goes on with the next
    // key or element, so one run can report several differences, each with its path.
    ASSERT_EQ(a.type(), b.type()) << where << ": " << a.dump() << " vs " << b.dump();
    if (a.is_object()) {
        // Equal sizes together with every key of a being found in b mean that the key sets are the
        // same, so b needs no loop of its own. "db" is counted in the size though its value isn't
        // compared.
        ASSERT_EQ(a.size(), b.size()) << where;
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (it.key() == "db") continue;
            ASSERT_TRUE(b.contains(it.key())) << where << "." << it.key();
            expect_same_figures(it.value(), b[it.key()], where + "." + it.key());
        }
    } else if (a.is_array()) {
        ASSERT_EQ(a.size(), b.size()) << where << ": " << a.dump() << " vs " << b.dump();
        // The size check above keeps b[k] within the array.
        for (size_t k = 0; k < a.size(); ++k) expect_same_figures(a[k], b[k], where + "[" + std::to_string(k) + "]");
    } else {
        EXPECT_EQ(a, b) << where;
    }
}

// Board tests of the accelerometer and magnetometer and a short stream.
const char kLinePlan[] = R"(name = "line check"
[[item]]
name = "acc board test"
subcmd = "pcba"
[item.params]
type = "acc"
delay = 20
x_min_limit = -0.5
x_max_limit = 0.5
y_min_limit = -0.5
y_max_limit = 0.5
z_min_limit = 9.3
z_max_limit = 10.3
[[item]]
name = "mag board test"
subcmd = "pcba"
[item.params]
type = "mag"
delay = 20
x_min_limit = -80.0
x_max_limit = 80.0
y_min_limit = -80.0
y_max_limit = 80.0
z_min_limit = -80.0
z_max_limit = -10.0
[[item]]
name = "acc stream"
subcmd = "kiv"
seconds = 0.3
[item.params]
type = "acc"
delay = 20
)";

// The first item of the line plan alone. A run leaves one item and three measurements, x, y and z,
// which the counts in the tests below build on.
const char kQuickPlan[] = R"(name = "quick"
[[item]]
name = "acc board test"
subcmd = "pcba"
[item.params]
type = "acc"
delay = 20
x_min_limit = -0.5
x_max_limit = 0.5
y_min_limit = -0.5
y_max_limit = 0.5
z_min_limit = 9.3
z_max_limit = 10.3
)";

// The gyroscope's board test, then a stream long enough to be interrupted in.
const char kGyroThenStreamPlan[] = R"(name = "gyro then stream"
[[item]]
name = "gyroscope board test"
subcmd = "pcba"
[item.params]
type = "gyr"
delay = 20
x_min_limit = -0.1
x_max_limit = 0.1
y_min_limit = -0.1
y_max_limit = 0.1
z_min_limit = -0.1
z_max_limit = 0.1
[[item]]
name = "acc stream"
subcmd = "kiv"
seconds = 20
[item.params]
type = "acc"
delay = 20
)";

// Runs kivhost with its output in numbered files under the test's directory, and keeps what it
// wrote so that a test can end by looking for the password in it.
class PgFiles : public TempFiles {
  protected:
    void SetUp() override {
        TempFiles::SetUp();
        // The spool lies under this directory, at kivhost/spool.sqlite, so a test starts with a
        // spool of its own and can't touch that of the user who runs it.
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        // libpq falls back on these two when a connection string has no password. They also
        // outlive a test within one process: the settings test sets PGPASSFILE and leaves it set.
        unsetenv("PGPASSWORD");
        unsetenv("PGPASSFILE");
    }
    // Starts the process and returns at once. The number is copied into n from one atomic
    // increment, so threads starting at the same moment still get different files; the first run
    // writes out1 and err1.
    Process start(const std::vector<std::string> &args) {
        int n = ++runs_;
        return Process(args, dir_ + "/out" + std::to_string(n), dir_ + "/err" + std::to_string(n));
    }
    // Runs to the end and adds the output to seen_. Since seen_ has no lock, this belongs to the
    // test's main thread; threads use start() and wait() directly.
    Outcome kivhost(const std::vector<std::string> &args, double limit = 60) {
        Outcome o = start(args).wait(limit);
        seen_ += o.out + o.err;
        return o;
    }
    // No password in anything kivhost wrote to the terminal.
    void expect_no_password(const std::string &password) {
        EXPECT_FALSE(contains(seen_, password)) << seen_;
        EXPECT_FALSE(contains(slurp_all_logs(), password));
    }
    // Reads the files of each start() so far, which covers processes that were waited for without
    // going through kivhost(). Call it once they have ended, or their output may be incomplete.
    std::string slurp_all_logs() {
        std::string all;
        for (int n = 1; n <= runs_; ++n) all += slurp(dir_ + "/out" + std::to_string(n)) + slurp(dir_ + "/err" + std::to_string(n));
        return all;
    }
    // Atomic because the station threads call start() side by side.
    std::atomic<int> runs_{0};
    std::string seen_;
};

// For tests that leave the server running. They share one cluster, named by the environment, and
// stay apart by each making a database of its own.
class PgResults : public PgFiles {
  protected:
    void SetUp() override { PgFiles::SetUp(); }
    // getenv gives null for an unset variable, and a std::string must not be built from null,
    // hence the test before the use.
    std::string state_ = std::getenv("KIV_PG_STATE") ? std::getenv("KIV_PG_STATE") : "";
    Cluster cluster_;
};

// "name type" of each column but the row's own id, as the server's catalog has them.
std::vector<std::string> server_columns(const Cluster &cluster, const std::string &db, const std::string &table) {
    pqxx::connection c(cluster.conninfo(db));
    pqxx::nontransaction t(c);
    std::vector<std::string> out;
    for (const auto &row : t.exec("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = " +
                                  t.quote(table) + "::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum"))
        if (row[0].as<std::string>() != "id") out.push_back(row[0].as<std::string>() + " " + row[1].as<std::string>());
    return out;
}

template <class Row>
std::vector<std::string> listed_columns(const kivhost::StoredRelation<Row> &relation) {
    std::vector<std::string> out;
    if (relation.parent) out.push_back(std::string(relation.parent) + " bigint");
    for (const auto &column : relation.columns) out.push_back(std::string(column.name) + " " + column.pg_type);
    return out;
}

// The migration steps arrive at the columns and types that the stores' lists name.
TEST_F(PgResults, MigrationsArriveAtTheListedColumns) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_columns");
    kivhost::PgStore::open(cluster_.conninfo(db));
    EXPECT_EQ(server_columns(cluster_, db, "runs"), listed_columns(kivhost::kRunsRelation));
    EXPECT_EQ(server_columns(cluster_, db, "items"), listed_columns(kivhost::kItemsRelation));
    EXPECT_EQ(server_columns(cluster_, db, "measurements"), listed_columns(kivhost::kMeasurementsRelation));
    EXPECT_EQ(server_columns(cluster_, db, "stream_figures"), listed_columns(kivhost::kStreamFiguresRelation));
}

// One line's history made on SQLite, sent to the server with sync --from (once, however often
// it is sent), read back with the same yields, spreads, Cpk, percentiles and limits, filtered
// the same way.
TEST_F(PgResults, HistoryFromSqliteGivesTheSameFigures) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string pg = cluster_.uri(cluster_.fresh_database("kiv_figures"));
    std::string plan = write("line.toml", kLinePlan);
    std::string sqlite = dir_ + "/station.sqlite";
    std::vector<std::vector<std::string>> runs;
    for (int i = 1; i <= 6; ++i) {
        std::vector<std::string> args{"plan", plan, "-q", "--db", sqlite, "--seed", std::to_string(i), "--serial",
                                      "S" + std::to_string(i), "--station", i % 2 ? "ST-A" : "ST-B"};
        // S2 first fails with the accelerometer off by 2 m/s², then passes on its retest.
        if (i == 2) {
            std::vector<std::string> bad = args;
            bad.insert(bad.end(), {"--device", kSource + "/profiles/accel-offset.toml"});
            EXPECT_EQ(kivhost(bad).exit_code, 1);
        }
        EXPECT_EQ(kivhost(args).exit_code, 0);
    }
    Outcome sent = kivhost({"sync", "--from", sqlite, "--db", pg});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(contains(sent.out, "sent 7 runs from '" + sqlite + "' to 'postgresql://kiv:***@/kiv_figures")) << sent.out;
    Outcome again = kivhost({"sync", "--from", sqlite, "--db", pg});
    EXPECT_TRUE(contains(again.out, "sent 0 runs") && contains(again.out, "(7 runs already there)")) << again.out;
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT count(*) FROM runs"), "7");
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT count(*) FROM items"), "21");
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT count(*) FROM stream_figures"), "7");

    const std::vector<std::vector<std::string>> queries = {
        {"stats", "--json"},
        {"stats", "--json", "--station", "ST-A"},
        {"stats", "--json", "--plan", "line check", "--since", "2000-01-01"},
        {"stats", "--json", "--since", "2999-01-01"},
        {"limits", "--from-passing", "--json"},
        {"limits", "--from-passing", "--json", "--sigma", "3", "--station", "ST-B"},
    };
    for (const auto &q : queries) {
        std::vector<std::string> on_sqlite = q, on_pg = q;
        on_sqlite.insert(on_sqlite.end(), {"--db", sqlite});
        on_pg.insert(on_pg.end(), {"--db", pg});
        Outcome a = kivhost(on_sqlite), b = kivhost(on_pg);
        ASSERT_EQ(a.exit_code, 0) << a.err;
        ASSERT_EQ(b.exit_code, 0) << b.err;
        json ja = json::parse(a.out), jb = json::parse(b.out);
        EXPECT_EQ(jb["db"], "postgresql://kiv:***@/kiv_figures?host=" + cluster_.state.at("host") + "&port=5432");
        expect_same_figures(ja, jb, q[0] + (q.size() > 2 ? " " + q[2] : ""));
    }
    json stats = json::parse(kivhost({"stats", "--json", "--db", pg}).out);
    ASSERT_FALSE(stats["items"].empty());
    EXPECT_EQ(stats["items"][0]["runs"], 7);
    EXPECT_EQ(stats["items"][0]["units"], 6);

    // The history page and a plan proposed from the server.
    Outcome page_a = kivhost({"report", "--html", dir_ + "/a.html", "--db", sqlite});
    Outcome page_b = kivhost({"report", "--html", dir_ + "/b.html", "--db", pg});
    ASSERT_EQ(page_b.exit_code, 0) << page_b.err;
    EXPECT_EQ(page_a.out.substr(page_a.out.find(':')), page_b.out.substr(page_b.out.find(':')));
    EXPECT_FALSE(contains(slurp(dir_ + "/b.html"), cluster_.password()));
    Outcome proposed_a = kivhost({"limits", "--from-passing", "--db", sqlite, "--write-plan", dir_ + "/a.toml"});
    Outcome proposed_b = kivhost({"limits", "--from-passing", "--db", pg, "--write-plan", dir_ + "/b.toml"});
    ASSERT_EQ(proposed_b.exit_code, 0) << proposed_b.err;
    EXPECT_EQ(slurp(dir_ + "/a.toml"), slurp(dir_ + "/b.toml"));

    // The dashboards' views read the same history.
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT sum(runs) FROM item_yield_per_day WHERE item = 'acc board test'"), "7");
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT high FROM latest_limits WHERE item = 'acc board test' AND measurement = 'z'"),
              "10.3");
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT count(*) FROM measurement_values WHERE started_at > now() - interval '1 day'"),
              cluster_.one("kiv_figures", "SELECT count(*) FROM measurements m JOIN items i ON i.id = m.item_id "
                                          "WHERE m.attempt IS NULL"));
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT has_table_privilege('kivhost_reader', 'runs', 'SELECT')"), "t");
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT has_table_privilege('kivhost_reader', 'runs', 'INSERT')"), "f");
    EXPECT_EQ(cluster_.one("kiv_figures", "SELECT has_table_privilege('kivhost_reader', 'alarms', 'SELECT')"), "t");
    expect_no_password(cluster_.password());
}

// Settings a person must fix stop the run before the module is loaded, in one line, exit 3,
// with the password masked; a libpq key=value string and PGPASSFILE work as a URI does.
TEST_F(PgResults, BadSettingsStopTheRunBeforeTheModule) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_settings");
    std::string plan = write("quick.toml", kQuickPlan);
    const std::string &host = cluster_.state.at("host");
    struct Case {
        std::string db, shown, reason;
    };
    const Case cases[] = {
        {"postgresql://kiv:wrong-secret@/" + db + "?host=" + host, "postgresql://kiv:***@/" + db + "?host=" + host,
         "password authentication failed"},
        {"host=no-such-host.invalid dbname=x user=kiv password='a secret'",
         "host=no-such-host.invalid dbname=x user=kiv password=***", "could not translate host name"},
        {cluster_.uri("no_such_database"), "postgresql://kiv:***@/no_such_database", "does not exist"},
        // No password to mask: the message shows the target as given (and does not loop on it).
        {"postgresql://kiv@/" + db + "?host=" + host, "postgresql://kiv@/" + db + "?host=" + host + "'",
         "no password supplied"},
        {"postgres://kiv@/" + db + "?host=" + host + "&password=wrong-secret",
         "postgres://kiv@/" + db + "?host=" + host + "&password=***", "password authentication failed"},
        // libpq's own message would quote the text: none of it is shown.
        {"host=" + host + " password wrong-secret dbname=" + db, "...", "not a connection string libpq reads"},
    };
    std::string report = dir_ + "/report.json", log = dir_ + "/station.log";
    for (const Case &c : cases) {
        Outcome o = kivhost({"plan", plan, "--db", c.db, "--report", report, "--log-file", log});
        EXPECT_EQ(o.exit_code, 3) << c.db << "\n" << o.err;
        EXPECT_EQ(lines(o.err), 1u) << o.err;
        EXPECT_TRUE(contains(o.err, "kivhost: cannot open results database '" + c.shown)) << o.err;
        EXPECT_TRUE(contains(o.err, c.reason)) << o.err;
        EXPECT_FALSE(contains(o.err, "wrong-secret") || contains(o.err, "a secret")) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(access(report.c_str(), F_OK), 0) << "the module ran: " << c.db;
        EXPECT_NE(access(log.c_str(), F_OK), 0) << c.db;
        Outcome stats = kivhost({"stats", "--db", c.db});
        EXPECT_EQ(stats.exit_code, 3) << stats.err;
        EXPECT_EQ(lines(stats.err), 1u) << stats.err;
    }
    EXPECT_EQ(access((dir_ + "/data/kivhost/spool.sqlite").c_str(), F_OK), -1) << "nothing was spooled";

    // The password from PGPASSFILE, the rest as libpq's key=value string.
    std::string passfile = write("pgpass", "*:*:*:kiv:" + cluster_.password() + "\n");
    chmod(passfile.c_str(), 0600);
    setenv("PGPASSFILE", passfile.c_str(), 1);
    std::string kv = "host=" + host + " dbname=" + db + " user=kiv sslmode=disable";
    Outcome o = kivhost({"plan", plan, "-q", "--db", kv});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM runs"), "1");
    EXPECT_EQ(cluster_.one(db, "SELECT version FROM schema_version"), "2");  // what a kivhost of schema 2 reads
    EXPECT_EQ(cluster_.one(db, "SELECT version || ' ' || min_writer_version FROM schema_info"), "6 2");
    expect_no_password(cluster_.password());
}

// Stations upgrade one by one: a server's database that a newer kivhost migrated (a simulated
// schema 7 with a table and a column added) is written and read by this one while its oldest
// writer's version is not above this one's; above it, it is refused in one line, exit 3.
TEST_F(PgResults, NewerSchemaIsWrittenWhileItsOldestWriterIsNotNewer) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string plan = write("quick.toml", kQuickPlan);
    for (int min_writer : {6, 7}) {
        std::string db = cluster_.fresh_database("kiv_newer_" + std::to_string(min_writer));
        std::string pg = cluster_.uri(db);
        ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", pg, "--serial", "A"}).exit_code, 0);
        cluster_.one(db, "ALTER TABLE runs ADD COLUMN fixture text; CREATE TABLE unit_notes (serial text, note text); "
                         "UPDATE schema_info SET version = 7, min_writer_version = " + std::to_string(min_writer) +
                         "; SELECT 1");
        Outcome o = kivhost({"plan", plan, "-q", "--db", pg, "--serial", "B"});
        Outcome stats = kivhost({"stats", "--json", "--db", pg});
        EXPECT_EQ(cluster_.one(db, "SELECT version || ' ' || min_writer_version FROM schema_info"),
                  "7 " + std::to_string(min_writer));
        if (min_writer == 6) {
            EXPECT_EQ(o.exit_code, 0) << o.err;
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',' ORDER BY id) FROM runs"), "A,B");
            ASSERT_EQ(stats.exit_code, 0) << stats.err;
            EXPECT_EQ(json::parse(stats.out)["items"][0]["units"], 2);
        } else {
            EXPECT_EQ(o.exit_code, 3);
            EXPECT_EQ(lines(o.err), 1u) << o.err;
            EXPECT_TRUE(contains(o.err, "has schema version 7, which only a kivhost of schema version 7 or newer may "
                                        "write (this one knows 6); use a newer kivhost"))
                << o.err;
            EXPECT_EQ(stats.exit_code, 3);
            EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM runs"), "1");
        }
    }
    expect_no_password(cluster_.password());
}

// The server's warnings (here from a trigger of the line's own) reach standard error as
// kivhost's lines, with its prefix.
TEST_F(PgResults, ServerNoticesAreToldAsKivhostLines) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_notices");
    std::string plan = write("quick.toml", kQuickPlan);
    ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", cluster_.uri(db)}).exit_code, 0);
    {
        pqxx::connection c(cluster_.conninfo(db));
        pqxx::nontransaction t(c);
        t.exec("CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN RAISE WARNING 'run checked by the line''s trigger'; RETURN NEW; END $$");
        t.exec("CREATE TRIGGER warn BEFORE INSERT ON runs FOR EACH ROW EXECUTE FUNCTION warn()");
    }
    Outcome o = kivhost({"plan", plan, "-q", "--db", cluster_.uri(db)});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "kivhost: WARNING:  run checked by the line's trigger\n");
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM runs"), "2");
}

// SQL run on a SQLite file as a line engineer's sqlite3 session would.
void sqlite_exec(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// A station's file of schema 1 (before run ids), copied on Monday and on Tuesday, one of its
// runs with a serial whose bytes are no UTF-8: sync --from reads each copy as it is (one
// read-only; neither is migrated), sends the other runs once whichever copy goes first, and
// names the run the server refuses, exit 3, without stopping at it.
TEST_F(PgResults, SyncFromReadsAnOldFileAsItIsAndGoesOnPastARefusedRun) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_from_old");
    std::string pg = cluster_.uri(db);
    std::string plan = write("quick.toml", kQuickPlan);
    std::string station = dir_ + "/station.sqlite";
    for (const char *serial : {"S1", "S2", "S3"})
        ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", station, "--serial", serial}).exit_code, 0);
    sqlite_exec(station, "DROP TABLE station_state; DROP INDEX runs_station_started; DROP INDEX runs_started; "
                         "DROP TABLE alarms; DROP TABLE schema_info; DROP INDEX runs_uuid; DROP INDEX measurements_reported; "
                         "ALTER TABLE runs DROP COLUMN uuid; DROP INDEX runs_serial_started; "
                         "ALTER TABLE runs DROP COLUMN report_path; PRAGMA user_version = 1; "
                         "UPDATE runs SET serial = CAST(X'53ff32' AS TEXT) WHERE serial = 'S2'; "
                         "PRAGMA journal_mode = DELETE");
    std::filesystem::create_directory(dir_ + "/monday");
    std::string monday = dir_ + "/monday/station.sqlite", tuesday = dir_ + "/tuesday.sqlite";
    std::filesystem::copy_file(station, monday);
    std::filesystem::copy_file(station, tuesday);
    chmod(monday.c_str(), 0444);
    chmod((dir_ + "/monday").c_str(), 0555);
    std::string before = slurp(tuesday);

    Outcome first = kivhost({"sync", "--from", monday, "--db", pg});
    Outcome second = kivhost({"sync", "--from", tuesday, "--db", pg});
    chmod((dir_ + "/monday").c_str(), 0755);
    EXPECT_EQ(first.exit_code, 3) << first.err;
    EXPECT_TRUE(contains(first.out, "sent 2 runs from '" + monday + "'")) << first.out << first.err;
    EXPECT_TRUE(contains(first.out, "; 1 run refused as bad data stays unsent: run ") &&
                contains(first.out, " (serial S\\xff2, started ") && contains(first.out, "invalid byte sequence"))
        << first.out;
    EXPECT_EQ(second.exit_code, 3) << second.err;
    EXPECT_TRUE(contains(second.out, "sent 0 runs from '" + tuesday + "'") &&
                contains(second.out, "(2 runs already there); 1 run refused"))
        << second.out;
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',' ORDER BY serial) FROM runs"), "S1,S3");
    EXPECT_EQ(cluster_.one(db, "SELECT count(DISTINCT uuid) FROM runs WHERE uuid::text LIKE '________-____-5%'"), "2");
    EXPECT_EQ(slurp(tuesday), before) << "sync --from changed its source";
    EXPECT_EQ(slurp(monday), before);
    expect_no_password(cluster_.password());
}

// A login that may only read (a member of kivhost_reader) is a configuration fault: the plan
// stops before the module in one line, exit 3, and nothing is spooled; stats reads with it.
TEST_F(PgResults, ReadOnlyRoleStopsThePlanBeforeTheModule) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_reader");
    std::string plan = write("quick.toml", kQuickPlan);
    ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", cluster_.uri(db)}).exit_code, 0);
    {
        pqxx::connection c(cluster_.conninfo(db));
        pqxx::nontransaction t(c);
        t.exec("DROP ROLE IF EXISTS kiv_dashboard");
        t.exec("CREATE ROLE kiv_dashboard LOGIN PASSWORD 'dash-secret-1' IN ROLE kivhost_reader");
    }
    std::string reader = "postgresql://kiv_dashboard:dash-secret-1@/" + db + "?host=" + cluster_.state.at("host");
    std::string report = dir_ + "/report.json";
    Outcome o = kivhost({"plan", plan, "--db", reader, "--report", report});
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_EQ(o.err, "kivhost: cannot write results database 'postgresql://kiv_dashboard:***@/" + db + "?host=" +
                         cluster_.state.at("host") + "': role 'kiv_dashboard' may read it but not add runs (no INSERT "
                         "on runs, items, measurements, stream_figures); a station needs a role that may write, "
                         "kivhost_reader is for dashboards\n");
    EXPECT_EQ(o.out, "");
    EXPECT_NE(access(report.c_str(), F_OK), 0) << "the module ran";
    EXPECT_NE(access((dir_ + "/data/kivhost/spool.sqlite").c_str(), F_OK), 0) << "a run was spooled";
    Outcome stats = kivhost({"stats", "--db", reader});
    EXPECT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM runs"), "1");
    pqxx::connection c(cluster_.conninfo(db));
    pqxx::nontransaction(c).exec("DROP OWNED BY kiv_dashboard; DROP ROLE kiv_dashboard");
    expect_no_password("dash-secret-1");
}

// A spool that cannot be opened (a folder in its place) does not stop a run to a server that
// is up: the run lands first, and the spool's trouble is one warning line.
TEST_F(PgResults, SpoolThatCannotBeOpenedIsAWarningAfterTheRunLands) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_bad_spool");
    std::string plan = write("quick.toml", kQuickPlan);
    std::filesystem::create_directories(dir_ + "/data/kivhost/spool.sqlite");
    Outcome o = kivhost({"plan", plan, "-q", "--db", cluster_.uri(db), "--serial", "P1"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_TRUE(contains(o.err, "kivhost: warning: the run is stored, but the spool's runs were not sent: ") &&
                contains(o.err, "spool.sqlite"))
        << o.err;
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',') FROM runs"), "P1");
}

// A password with a '?' in the URI (as psql takes it) reaches the server whole, with kivhost's
// keepalive options beside it, and is shown masked in every message, the parser's too, and
// kept in no spool target.
TEST_F(PgResults, PasswordWithAQuestionMarkWorksAndIsNeverShown) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_qmark");
    {
        pqxx::connection c(cluster_.conninfo(db));
        pqxx::nontransaction t(c);
        t.exec("DROP ROLE IF EXISTS kivq");
        t.exec("CREATE ROLE kivq LOGIN SUPERUSER PASSWORD 'Sec?ret9'");
    }
    const std::string host = cluster_.state.at("host");
    std::string uri = "postgresql://kivq:Sec?ret9@/" + db + "?host=" + host;
    std::string plan = write("quick.toml", kQuickPlan);
    Outcome o = kivhost({"plan", plan, "-q", "--db", uri, "--serial", "Q1"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',') FROM runs"), "Q1");
    Outcome forgot = kivhost({"stats", uri});
    EXPECT_EQ(forgot.exit_code, 2);
    EXPECT_EQ(forgot.err, "kivhost: The following argument was not expected: postgresql://kivq:***@/" + db +
                              "?host=" + host + " (see kivhost --help)\n");
    Outcome wrong = kivhost({"stats", "--db", "postgresql://kivq:Wrong?pw@/" + db + "?host=" + host});
    EXPECT_EQ(wrong.exit_code, 3);
    EXPECT_TRUE(contains(wrong.err, "'postgresql://kivq:***@/" + db + "?host=" + host + "'") &&
                contains(wrong.err, "password authentication failed"))
        << wrong.err;
    pqxx::connection c(cluster_.conninfo(db));
    pqxx::nontransaction(c).exec("DROP OWNED BY kivq; DROP ROLE kivq");
    expect_no_password("Sec?ret9");
    expect_no_password("Wrong?pw");
}

// The line alarm on a server: a station on a terminal fails three units on their dead
// gyroscopes, the supervisor's badge clears the alarm and the next unit runs; the alarm and who
// cleared it are in the server's alarms table, in history and on the database page, and a
// dashboard's role (a member of kivhost_reader) reads them.
TEST_F(PgResults, SupervisorClearsTheAlarmOnTheServer) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_alarm");
    std::string plan = write("line.toml", std::string(kQuickPlan) +
                                              "[[item]]\nname = \"gyroscope board test\"\nsubcmd = \"pcba\"\n"
                                              "[item.params]\ntype = \"gyr\"\ndelay = 20\nx_min_limit = -0.5\n"
                                              "x_max_limit = 0.5\ny_min_limit = -0.5\ny_max_limit = 0.5\n"
                                              "z_min_limit = -0.5\nz_max_limit = 0.5\n");
    std::string map = write("map.toml", "[[unit]]\nserial = \"P-.*\"\nprofile = \"" + kSource +
                                            "/profiles/dead-gyroscope.toml\"\n");
    std::filesystem::create_directory(dir_ + "/reports");
    Session s = drive({"station", plan, "--report-dir", dir_ + "/reports", "--db", cluster_.uri(db), "--station", "ST-9",
                       "--device-map", map, "--supervisor-pattern", "SUP-[0-9]+", "-q"},
                      dir_ + "/data",
                      {{"an empty line ends): ", "P-1\r"},
                       {"an empty line ends): ", "P-2\r"},
                       {"an empty line ends): ", "P-3\r"},
                       {"scan your badge", "SUP-7\r"},
                       {"an empty line ends): ", "G-1\r"},
                       {"final yield", "\r"}},
                      true, 120);
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "line alarm: 'gyroscope board test' failed on 3 units in a row (P-1, P-2, P-3)")) << s.out;
    EXPECT_TRUE(contains(s.out, "alarm cleared by SUP-7 at ")) << s.out;
    EXPECT_TRUE(contains(s.out, "PASS  serial G-1: 2 of 2 items passed")) << s.out;
    EXPECT_EQ(cluster_.one(db, "SELECT item || '|' || units || '|' || cleared_by || '|' || station || '|' || "
                               "(cleared_at >= raised_at) FROM alarms"),
              "gyroscope board test|P-1,P-2,P-3|SUP-7|ST-9|true");
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',' ORDER BY id) FROM runs"), "P-1,P-2,P-3,G-1");
    {
        pqxx::connection c(cluster_.conninfo(db));
        pqxx::nontransaction t(c);
        t.exec("DROP ROLE IF EXISTS kiv_alarm_reader");
        t.exec("CREATE ROLE kiv_alarm_reader LOGIN PASSWORD 'alarm-reader-1' IN ROLE kivhost_reader");
    }
    std::string reader = "postgresql://kiv_alarm_reader:alarm-reader-1@/" + db + "?host=" + cluster_.state.at("host") +
                         "&port=" + cluster_.state.at("port");
    Outcome history = kivhost({"history", "P-2", "--db", reader});
    EXPECT_EQ(history.exit_code, 0) << history.err;
    EXPECT_TRUE(contains(history.out, " at ST-9: 'gyroscope board test' failed on P-1,P-2,P-3; cleared by SUP-7 at "))
        << history.out << history.err;
    std::string html = dir_ + "/line.html";
    Outcome page = kivhost({"report", "--html", html, "--db", reader});
    ASSERT_EQ(page.exit_code, 0) << page.err;
    EXPECT_TRUE(contains(slurp(html), "<td>ST-9</td><td>gyroscope board test</td><td class=\"units\"><a class=\"unit\" "
                                      "href=\"#unit-P-1\">P-1</a>, <a class=\"unit\" href=\"#unit-P-2\">P-2</a>, "
                                      "<a class=\"unit\" href=\"#unit-P-3\">P-3</a></td><td>SUP-7</td><td>2"))
        << slurp(html).substr(slurp(html).find("id=\"alarms\""), 1500);
    expect_no_password("alarm-reader-1");
}

// Adds nothing to PgResults but a suite name of its own, by which a test filter can pick or leave
// out this long test.
class PgStations : public PgResults {};

// 32 stations at once, 20 runs each, on one server: every run lands once and stats counts them.
TEST_F(PgStations, ThirtyTwoStationsAppendTwentyRunsEach) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string pg = cluster_.uri(cluster_.fresh_database("kiv_stations"));
    std::string plan = write("quick.toml", kQuickPlan);
    // 32 stations times 20 runs are 640 runs, and three measurements each make the 1920 expected
    // below.
    constexpr int kStations = 32, kRuns = 20;
    std::vector<std::thread> stations;
    std::mutex failures_lock;
    std::vector<std::string> failures;
    for (int s = 0; s < kStations; ++s) {
        // s is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        stations.emplace_back([&, s] {
            for (int r = 0; r < kRuns; ++r) {
                std::string serial = "ST" + std::to_string(s) + "-" + std::to_string(r);
                Outcome o = start({"plan", plan, "-q", "--db", pg, "--station", "ST" + std::to_string(s), "--serial",
                                   serial})
                                .wait(60);
                // The exit code alone isn't enough: a run that ended in the spool also exits 0,
                // but writes a line to stderr.
                if (o.exit_code != 0 || !o.err.empty()) {
                    std::lock_guard<std::mutex> hold(failures_lock);
                    failures.push_back(serial + ": exit " + std::to_string(o.exit_code) + ": " + o.err);
                }
            }
        });
    }
    // After the joins no other thread touches failures, so it is read below without the lock.
    for (std::thread &t : stations) t.join();
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.size() << " runs failed, the first: " << failures.front();
    EXPECT_EQ(cluster_.one("kiv_stations", "SELECT count(*) FROM runs"), "640");
    // With 640 rows in all, 640 different uuids mean that no run was stored twice and no two
    // stations made the same one.
    EXPECT_EQ(cluster_.one("kiv_stations", "SELECT count(DISTINCT uuid) FROM runs"), "640");
    EXPECT_EQ(cluster_.one("kiv_stations", "SELECT count(DISTINCT serial) FROM runs"), "640");
    EXPECT_EQ(cluster_.one("kiv_stations", "SELECT count(*) FROM measurements WHERE attempt IS NULL"), "1920");
    Outcome stats = kivhost({"stats", "--json", "--db", pg});
    ASSERT_EQ(stats.exit_code, 0) << stats.err;
    json j = json::parse(stats.out);
    // Each run has a serial of its own, such as ST7-3, so here units equal runs, unlike in the
    // history test with its retest.
    EXPECT_EQ(j["items"][0]["runs"], 640);
    EXPECT_EQ(j["items"][0]["units"], 640);
    EXPECT_EQ(j["measurements"][0]["count"], 640);
    json one = json::parse(kivhost({"stats", "--json", "--db", pg, "--station", "ST7"}).out);
    EXPECT_EQ(one["items"][0]["runs"], 20);
    EXPECT_EQ(access((dir_ + "/data/kivhost/spool.sqlite").c_str(), F_OK), -1) << "a run went to the spool";
}

// A cluster of its own, which the tests stop, kill and start again.
class PgFaults : public PgFiles {
  protected:
    void SetUp() override {
        PgFiles::SetUp();
        state_ = dir_ + "/cluster.state";
        cluster("start");
    }
    // Without a state file there is no cluster to stop. The stop comes before the base class's
    // TearDown because the state file lies in the test's directory.
    void TearDown() override {
        if (access(state_.c_str(), F_OK) == 0) cluster("stop");
        PgFiles::TearDown();
    }
    // The single quotes keep a path with spaces in one piece. The script's stdout is dropped,
    // while its stderr still reaches the test log. A failed ASSERT ends this helper, not the test
    // that called it.
    void cluster(const std::string &command) {
        std::string line = "'" + kClusterScript + "' " + command + " '" + state_ + "' >/dev/null";
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    std::string spool() const { return dir_ + "/data/kivhost/spool.sqlite"; }
    std::string state_;
    Cluster cluster_;
};

// The server stopped while a plan runs: the run goes to the spool, the station says so in one
// line and exits 0; once the server is back, sync sends it once, and again sends nothing.
TEST_F(PgFaults, ServerStoppedInTheMiddleOfAPlan) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string pg = cluster_.uri(cluster_.fresh_database("kiv_faults"));
    std::string plan = write("line.toml", kLinePlan);
    // start() instead of kivhost(), because the server has to stop while the plan runs. There is
    // no -q either: the loop below waits for the progress lines.
    Process running = start({"plan", plan, "--db", pg, "--serial", "P1"});
    // While the stream item runs.
    bool stopped = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stopped && std::chrono::steady_clock::now() < give_up) {
        // runs_ still names this plan's output file, as nothing else has been started. Once the
        // second item's line is there, the 0.3 s stream is what remains, so the short sleep
        // between looks matters: a slow poll could halt the server after the run was stored.
        if (contains(slurp(dir_ + "/out" + std::to_string(runs_.load())), "[2/3] mag board test: ")) {
            cluster("halt");
            stopped = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(stopped) << "the plan never reached its second item";
    Outcome o = running.wait(60);
    // start() doesn't collect output, so it is added by hand for the password check.
    seen_ += o.out + o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    // The message is matched only up to "cannot ", so the check doesn't depend on which database
    // step met the stopped server.
    EXPECT_TRUE(contains(o.err, "kivhost: cannot ") && contains(o.err, "'postgresql://kiv:***@/kiv_faults") &&
                contains(o.err, "the run waits in the spool '" + spool() + "' (1 run for this server"))
        << o.err;

    // Still away: the next run waits too, after the first.
    Outcome next = kivhost({"plan", write("quick.toml", kQuickPlan), "-q", "--db", pg, "--serial", "P2"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_TRUE(contains(next.err, "(2 runs for this server")) << next.err;
    // A sync that can't reach the server exits with 3, unlike a plan, and must leave both runs in
    // the spool.
    Outcome away = kivhost({"sync", "--db", pg});
    EXPECT_EQ(away.exit_code, 3);
    EXPECT_TRUE(contains(away.err, "0 runs sent, 2 runs still waiting")) << away.err;

    cluster("resume");
    // The password from the environment: the spool keeps none.
    setenv("PGPASSWORD", cluster_.password().c_str(), 1);
    // Without --db the server comes from the spool. The address printed below is "kiv@", with no
    // masked password, because none was stored.
    Outcome sync = kivhost({"sync"});
    unsetenv("PGPASSWORD");
    ASSERT_EQ(sync.exit_code, 0) << sync.err;
    EXPECT_TRUE(contains(sync.out, "sent 2 runs to 'postgresql://kiv@/kiv_faults")) << sync.out;
    EXPECT_EQ(kivhost({"sync", "--db", pg}).out, "the spool is empty\n");
    // Ordering by id shows the order of arrival: the spool is sent oldest first.
    EXPECT_EQ(cluster_.one("kiv_faults", "SELECT string_agg(serial, ',' ORDER BY id) FROM runs"), "P1,P2");
    // P1's three items and P2's one.
    EXPECT_EQ(cluster_.one("kiv_faults", "SELECT count(*) FROM items"), "4");
    EXPECT_EQ(cluster_.one("kiv_faults", "SELECT count(*) FROM stream_figures"), "1");
    expect_no_password(cluster_.password());
}

// The server killed while a run is being appended (held on a lock half way): nothing of the
// run is in the server, all of it is in the spool; the next run sends it before its own.
TEST_F(PgFaults, ServerKilledDuringAnAppend) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_crash");
    std::string pg = cluster_.uri(db);
    std::string plan = write("quick.toml", kQuickPlan);
    ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", pg, "--serial", "P0"}).exit_code, 0);
    Process appending = [&] {
        pqxx::connection holder(cluster_.conninfo(db));
        pqxx::work hold(holder);
        hold.exec("LOCK TABLE measurements IN ACCESS EXCLUSIVE MODE");
        Process p = start({"plan", plan, "-q", "--db", pg, "--serial", "P1"});
        // Until kivhost's run and item rows are in and it waits for the measurements' lock.
        bool waiting = false;
        pqxx::connection watcher(cluster_.conninfo(db));
        for (int k = 0; k < 3000 && !waiting; ++k) {
            pqxx::nontransaction w(watcher);
            waiting = w.exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                             "query LIKE 'INSERT INTO measurements%'")[0][0]
                          .as<int>() > 0;
            if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(waiting) << "kivhost never waited on the lock";
        cluster("crash");
        return p;
    }();
    Outcome o = appending.wait(60);
    seen_ += o.out + o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_TRUE(contains(o.err, "cannot write results database") && contains(o.err, "the run waits in the spool"))
        << o.err;
    cluster("resume");
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM runs"), "1");
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM items"), "1");  // none of P1's
    // The next run appends itself first, then sends the spool, whole.
    Outcome next = kivhost({"plan", plan, "-q", "--db", pg, "--serial", "P2"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_TRUE(contains(next.err, "sent 1 run from the spool to 'postgresql://kiv:***@/kiv_crash")) << next.err;
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',' ORDER BY id) FROM runs"), "P0,P2,P1");
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM measurements m JOIN items i ON i.id = m.item_id "
                               "JOIN runs r ON r.id = i.run_id WHERE r.serial = 'P1'"),
              cluster_.one(db, "SELECT count(*) FROM measurements m JOIN items i ON i.id = m.item_id "
                               "JOIN runs r ON r.id = i.run_id WHERE r.serial = 'P0'"));
    EXPECT_EQ(kivhost({"sync"}).out, "the spool is empty\n");
    expect_no_password(cluster_.password());
}

// A spooled run the server refuses as bad data (a serial whose bytes are no UTF-8): sync sends
// the runs before and after it, names it, counts it as refused and still waiting, exit 3; it
// stays in the spool, and the next sync refuses it again and sends nothing twice.
TEST_F(PgFaults, SpooledRunRefusedAsBadDataStaysAndTheOthersAreSent) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_refused");
    std::string pg = cluster_.uri(db);
    std::string plan = write("quick.toml", kQuickPlan);
    ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", pg, "--serial", "P0"}).exit_code, 0);
    cluster("halt");
    for (const char *serial : {"P1", "BAD", "P3"}) {
        Outcome o = kivhost({"plan", plan, "-q", "--db", pg, "--serial", serial});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        if (std::string(serial) == "BAD") sqlite_exec(spool(), "UPDATE runs SET serial = CAST(X'42ff' AS TEXT) WHERE serial = 'BAD'");
    }
    cluster("resume");
    Outcome sync = kivhost({"sync", "--db", pg});
    EXPECT_EQ(sync.exit_code, 3) << sync.err;
    EXPECT_TRUE(contains(sync.out, "sent 2 runs to 'postgresql://kiv:***@/kiv_refused") &&
                contains(sync.out, "; 1 run refused as bad data stays in the spool: run ") &&
                contains(sync.out, "(serial B\\xff, started "))
        << sync.out << sync.err;
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',' ORDER BY id) FROM runs"), "P0,P1,P3");
    Outcome again = kivhost({"sync", "--db", pg});
    EXPECT_EQ(again.exit_code, 3);
    EXPECT_TRUE(contains(again.out, "sent 0 runs") && contains(again.out, "1 run refused")) << again.out;
    EXPECT_EQ(cluster_.one(db, "SELECT count(*) FROM runs"), "3");
    expect_no_password(cluster_.password());
}

// A line of three stations (kivhost processes) writing one history: good, failing and retested
// units, one failing at a station and retested at another, a station restarted mid-shift, the
// route and retest checks. Units and their runs, counted by hand:
//   U-1 PASS ST-1, PASS ST-1 (restarted)      U-2 PASS ST-1, PASS ST-3 (after the route check)
//   U-3 FAIL ST-2, PASS ST-1                  U-4 FAIL ST-2, PASS ST-1 (restarted)
//   U-5 FAIL ST-3 (no gyroscope), PASS ST-1 (restarted)
// five units, first-pass 2 (U-1, U-2), final 5, ten runs of units, one bench run; U-6 and a
// third run of U-3 are refused.
class LineUnits : public PgFiles {
  protected:
    Outcome station(const std::string &db, const std::string &name, const std::string &device,
                    const std::string &scans, std::vector<std::string> more = {}) {
        std::string in = write("scans" + std::to_string(++sessions_), scans + "\n");
        std::vector<std::string> args{"station", kSource + "/plans/station.toml", "--db", db, "--station", name,
                                      "--line", "L1", "--report-dir", reports_, "-q"};
        if (!device.empty()) args.insert(args.end(), {"--device", kSource + "/profiles/" + device});
        args.insert(args.end(), more.begin(), more.end());
        int n = ++runs_;
        Outcome o = Process(args, dir_ + "/out" + std::to_string(n), dir_ + "/err" + std::to_string(n), in).wait(120);
        seen_ += o.out + o.err;
        return o;
    }

    // The line's shift on `db`; returns the stations' output, in order.
    std::vector<std::string> shift(const std::string &db) {
        reports_ = dir_ + "/reports-" + std::to_string(sessions_);
        std::filesystem::create_directories(reports_);
        std::vector<std::string> out;
        auto session = [&](Outcome o) {
            EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
            out.push_back(o.out);
        };
        session(station(db, "ST-2", "accel-offset.toml", "U-3\nU-4"));
        session(station(db, "ST-1", "", "U-1\nU-2\nU-3"));
        session(station(db, "ST-3", "dead-gyroscope.toml", "U-5"));
        session(station(db, "ST-1", "", "U-4\nU-5\nU-1"));  // ST-1 restarted
        session(station(db, "ST-3", "", "U-6\nU-3\nU-2", {"--after-station", "ST-1", "--max-retests", "1"}));
        Outcome bench = kivhost({"plan", kSource + "/plans/station.toml", "--db", db, "-q"});
        EXPECT_EQ(bench.exit_code, 0) << bench.err;
        return out;
    }

    // Everything the line's readers say of its units agrees with the count by hand.
    void expect_the_counted_line(const std::string &db, const std::vector<std::string> &out) {
        ASSERT_EQ(out.size(), 5u);
        EXPECT_TRUE(contains(out[1], "retest 1 \u2014 last FAIL at ST-2, ")) << out[1];
        EXPECT_TRUE(contains(out[1], ": accelerometer board test: z = ")) << out[1];
        EXPECT_TRUE(contains(out[1], "station ends: units 3 (1 retest): first-pass yield 2/3 (66.7 %), "
                                     "final yield 3/3 (100.0 %)")) << out[1];
        // Restarted, the station knows every unit's history: none of these passed first time but U-1.
        EXPECT_TRUE(contains(out[3], "retest 1 \u2014 last FAIL at ST-3, ")) << out[3];
        EXPECT_TRUE(contains(out[3], "retest 1 \u2014 last PASS at ST-1, ")) << out[3];
        EXPECT_TRUE(contains(out[3], "station ends: units 3 (3 retests): first-pass yield 1/3 (33.3 %), "
                                     "final yield 3/3 (100.0 %)")) << out[3];
        EXPECT_TRUE(contains(out[4], "refused U-6: it has no run at ST-1 (--after-station); scan the next unit"))
            << out[4];
        EXPECT_TRUE(contains(out[4], "refused U-3: it was tested 2 times already (--max-retests 1)")) << out[4];
        EXPECT_TRUE(contains(out[4], "station ends: units 1 (1 retest): first-pass yield 1/1 (100.0 %)")) << out[4];

        Outcome stats = kivhost({"stats", "--db", db, "--json"});
        ASSERT_EQ(stats.exit_code, 0) << stats.err;
        json units = json::parse(stats.out)["unit_yield"];
        EXPECT_EQ(units, json({{"units", 5}, {"first_passed", 2}, {"finally_passed", 5}, {"first_pass_yield", 0.4},
                               {"final_yield", 1.0}, {"runs", 10}, {"bench_runs", 1}}));
        EXPECT_TRUE(contains(kivhost({"stats", "--db", db}).out,
                             "units 5, 10 runs: first-pass yield 2/5 (40.0 %), final yield 5/5 (100.0 %); "
                             "1 bench run without a serial, not in unit yield\n"));
        // The window counts the units whose first run falls in it: none after the shift.
        json later = json::parse(kivhost({"stats", "--db", db, "--json", "--since", "2999-01-01"}).out)["unit_yield"];
        EXPECT_EQ(later["units"], 0);
        json before = json::parse(kivhost({"stats", "--db", db, "--json", "--until", "2000-01-01"}).out)["unit_yield"];
        EXPECT_EQ(before, json({{"units", 0}, {"first_passed", 0}, {"finally_passed", 0}, {"first_pass_yield", nullptr},
                                {"final_yield", nullptr}, {"runs", 0}, {"bench_runs", 0}}));

        // From U-5's first run on: U-5 is the one unit first seen there (U-4 and U-1 were seen
        // before: their retests count as runs, not as units); U-4, U-5, U-1 at ST-1, U-2 at ST-3.
        std::string u5_first = json::parse(kivhost({"history", "U-5", "--db", db, "--json"}).out)["runs"][1]["started_at"];
        json window = json::parse(kivhost({"stats", "--db", db, "--json", "--since", u5_first}).out)["unit_yield"];
        EXPECT_EQ(window, json({{"units", 1}, {"first_passed", 0}, {"finally_passed", 1}, {"first_pass_yield", 0.0},
                                {"final_yield", 1.0}, {"runs", 5}, {"bench_runs", 1}}));

        Outcome history = kivhost({"history", "U-3", "--db", db, "--json"});
        ASSERT_EQ(history.exit_code, 0) << history.err;
        json h = json::parse(history.out);
        EXPECT_EQ(h["total"], 2);
        ASSERT_EQ(h["runs"].size(), 2u);
        EXPECT_EQ(h["runs"][0]["station"], "ST-1");
        EXPECT_EQ(h["runs"][0]["verdict"], "PASS");
        EXPECT_EQ(h["runs"][1]["station"], "ST-2");
        EXPECT_EQ(h["runs"][1]["line"], "L1");
        EXPECT_EQ(h["runs"][1]["verdict"], "FAIL");
        ASSERT_EQ(h["runs"][1]["failed"].size(), 1u);
        EXPECT_EQ(h["runs"][1]["failed"][0]["item"], "accelerometer board test");
        EXPECT_TRUE(contains(h["runs"][1]["failed"][0]["message"], "z = ")) << h;
        std::string report = h["runs"][1]["report"];
        EXPECT_EQ(json::parse(slurp(report))["identity"]["serial"], "U-3") << report;
        Outcome text = kivhost({"history", "U-5", "--db", db});
        EXPECT_TRUE(contains(text.out, "U-5: 2 runs, newest first\n")) << text.out;
        EXPECT_TRUE(contains(text.out, "gyroscope board test: ")) << text.out;
        EXPECT_EQ(kivhost({"history", "U-6", "--db", db}).out, "no runs of 'U-6' in '" + json::parse(stats.out)["db"].get<std::string>() + "'\n");

        std::string html = dir_ + "/line-" + std::to_string(sessions_) + ".html";
        Outcome page = kivhost({"report", "--html", html, "--db", db});
        ASSERT_EQ(page.exit_code, 0) << page.err;
        std::string p = slurp(html);
        EXPECT_TRUE(contains(p, "<td class=\"num\">40.0 % (2/5)</td><td class=\"num\">100.0 % (5/5)</td>"
                                "<td class=\"num\">5</td><td class=\"num\">10</td><td class=\"num\">1</td>"))
            << p.substr(p.find("unit-yield"), 600);
        for (const char *serial : {"U-3", "U-4", "U-5"})
            EXPECT_TRUE(contains(p, std::string("href=\"#unit-") + serial + "\">" + serial + "</a>")) << serial;
        EXPECT_FALSE(contains(p, "href=\"#unit-U-1\""));
        // The reasons ranked: the offset accelerometer twice, the missing gyroscope once.
        size_t z = p.find("<td>accelerometer board test</td><td>z</td><td class=\"num\">2</td><td class=\"num\">66.7 %");
        size_t gyro = p.find("<td>gyroscope board test</td>");
        EXPECT_NE(z, std::string::npos);
        EXPECT_LT(z, gyro);
        if (const char *images = std::getenv("KIV_DOC_IMAGES")) std::filesystem::copy_file(
            html, std::string(images) + "/line.html", std::filesystem::copy_options::overwrite_existing);
    }
    void expect_interrupted_failure_counts(const std::string &db);
    std::string reports_;
    int sessions_ = 0;
};

TEST_F(LineUnits, ThreeStationsOnOneSqliteFile) {
    std::string db = dir_ + "/line.sqlite";
    std::vector<std::string> out = shift(db);
    expect_the_counted_line(db, out);
}

// With the server unreachable the station says it could not look the unit up and tests it,
// the run going to the spool; a route check refuses the unit instead.
TEST_F(LineUnits, UnreachableServerLooksNothingUpButARouteCheckRefuses) {
    std::string db = "postgresql://kiv@127.0.0.1:1/line?connect_timeout=2";
    reports_ = dir_;
    Outcome goes_on = station(db, "ST-1", "", "U-9");
    EXPECT_EQ(goes_on.exit_code, 0) << goes_on.out << goes_on.err;
    EXPECT_TRUE(contains(goes_on.out, "could not look U-9 up, testing it as it comes: cannot reach results database"))
        << goes_on.out;
    EXPECT_TRUE(contains(goes_on.out, "PASS  serial U-9")) << goes_on.out;
    EXPECT_TRUE(contains(goes_on.err, "the run waits in the spool")) << goes_on.err;
    Outcome refused = station(db, "ST-2", "", "U-9", {"--after-station", "ST-1"});
    EXPECT_EQ(refused.exit_code, 0) << refused.err;
    EXPECT_TRUE(contains(refused.out, "refused U-9: the route check (--after-station ST-1) cannot look the unit up: "
                                      "cannot reach results database")) << refused.out;
    EXPECT_FALSE(contains(refused.out, "PASS  serial U-9")) << refused.out;
    Outcome no_db = kivhost({"station", kSource + "/plans/station.toml", "--no-db", "--max-retests", "2"});
    EXPECT_EQ(no_db.exit_code, 2);
    EXPECT_EQ(no_db.err, "kivhost: --max-retests reads the unit's runs from the results database: not with --no-db\n");
}

class PgLineUnits : public LineUnits {
  protected:
    std::string state_ = std::getenv("KIV_PG_STATE") ? std::getenv("KIV_PG_STATE") : "";
    Cluster cluster_;
};

// The same shift on a server gives the same history, read the same way.
TEST_F(PgLineUnits, ThreeStationsOnOneServer) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string pg = cluster_.uri(cluster_.fresh_database("kiv_line_units"));
    std::vector<std::string> out = shift(pg);
    expect_the_counted_line(pg, out);
    EXPECT_EQ(cluster_.one("kiv_line_units", "SELECT count(*) FROM pg_indexes WHERE indexname = 'runs_serial_started'"),
              "1");
    expect_no_password(cluster_.password());
}

// A unit whose gyroscope is dead: the gyroscope fails, SIGINT during the next item, then a
// passing retest. The interrupted run's failure stays in the gyroscope's yield (first-pass 0 %);
// the item cut short takes its first pass from the retest. The same on both backends.
void LineUnits::expect_interrupted_failure_counts(const std::string &db) {
    std::string plan = write("gyro-stream.toml", kGyroThenStreamPlan);
    Process first = start({"plan", plan, "--db", db, "--serial", "G1", "--device", kSource + "/profiles/dead-gyroscope.toml"});
    // An item's line comes as it ends: the stream runs then.
    ASSERT_TRUE(first.signal_when("[1/2] gyroscope board test: ", SIGINT)) << "the gyroscope's item never ended";
    Outcome interrupted = first.wait(60);
    EXPECT_TRUE(contains(interrupted.out, "gyroscope board test")) << interrupted.out;
    Outcome retest = kivhost({"plan", plan, "-q", "--db", db, "--serial", "G1"});
    ASSERT_EQ(retest.exit_code, 0) << retest.err;
    Outcome stats = kivhost({"stats", "--db", db, "--json"});
    ASSERT_EQ(stats.exit_code, 0) << stats.err;
    std::map<std::string, json> items;
    json parsed = json::parse(stats.out);
    for (const json &item : parsed["items"]) items[item["item"].get<std::string>()] = item;
    ASSERT_EQ(items.size(), 2u) << stats.out;
    EXPECT_EQ(items["gyroscope board test"]["first_pass_yield"], 0.0) << stats.out;
    EXPECT_EQ(items["gyroscope board test"]["final_yield"], 1.0) << stats.out;
    EXPECT_EQ(items["gyroscope board test"]["runs"], 2) << stats.out;
    EXPECT_EQ(items["gyroscope board test"]["left_out"], 0) << stats.out;
    EXPECT_EQ(items["acc stream"]["first_pass_yield"], 1.0) << stats.out;
    EXPECT_EQ(items["acc stream"]["runs"], 1) << stats.out;  // the retest's
}

TEST_F(LineUnits, InterruptedRunKeepsItsFailureInTheYield) {
    expect_interrupted_failure_counts(dir_ + "/yield.sqlite");
}

TEST_F(PgLineUnits, InterruptedRunKeepsItsFailureInTheYield) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string pg = cluster_.uri(cluster_.fresh_database("kiv_interrupted_yield"));
    expect_interrupted_failure_counts(pg);
    expect_no_password(cluster_.password());
}

// Connections cut at any moment (pg_terminate_backend in a loop), from connecting through the
// schema check to the append: every plan exits 0 with its run in the server or the spool, and
// after a sync each run is in the server once.
TEST_F(PgFaults, ConnectionsCutAtAnyMomentLoseNoRun) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_cut");
    std::string pg = cluster_.uri(db);
    std::string plan = write("quick.toml", kQuickPlan);
    std::atomic<bool> cutting{true};
    std::thread cutter([&] {
        pqxx::connection c(cluster_.conninfo("postgres"));
        while (cutting) {
            pqxx::nontransaction(c).exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                         db + "' AND pid <> pg_backend_pid()");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    constexpr int kRuns = 12;
    std::vector<std::string> failures;
    for (int k = 0; k < kRuns; ++k) {
        Outcome o = kivhost({"plan", plan, "-q", "--db", pg, "--serial", "C" + std::to_string(k)});
        if (o.exit_code != 0 || (!o.err.empty() && !contains(o.err, "the run waits in the spool") && !contains(o.err, "warning: ")))
            failures.push_back("C" + std::to_string(k) + ": exit " + std::to_string(o.exit_code) + ": " + o.err);
    }
    cutting = false;
    cutter.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " plans failed, the first: " << failures.front();
    Outcome sync = kivhost({"sync", "--db", pg});
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_EQ(cluster_.one(db, "SELECT count(DISTINCT serial) || ' ' || count(*) FROM runs"),
              std::to_string(kRuns) + " " + std::to_string(kRuns));
    expect_no_password(cluster_.password());
}

// Stations of two lines, each with a database of its own on one cluster, started together for
// the first time: both create the shared role kivhost_reader at once, and both migrate.
TEST_F(PgFaults, TwoDatabasesOfOneClusterMigrateAtOnce) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string plan = write("quick.toml", kQuickPlan);
    std::vector<Process> running;
    for (int k = 0; k < 6; ++k)
        running.push_back(start({"plan", plan, "-q", "--db", cluster_.uri(cluster_.fresh_database("kiv_first_" + std::to_string(k)))}));
    for (Process &p : running) {
        Outcome o = p.wait(60);
        seen_ += o.out + o.err;
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.err, "");
    }
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(cluster_.one("kiv_first_" + std::to_string(k), "SELECT has_table_privilege('kivhost_reader', 'runs', 'SELECT')"), "t");
    expect_no_password(cluster_.password());
}

// The server's processes stopped (SIGSTOP) once the plan's connection is up: the server still
// holds the socket and never answers. The watchdog (twice the connection string's
// statement_timeout, and 3 s) cuts the append; the run waits in the spool, in one line, exit 0.
TEST_F(PgFaults, FrozenServerCutByTheWatchdog) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_frozen");
    std::string pg = cluster_.conninfo(db) + " options='-c statement_timeout=1s'";
    Process running = start({"plan", write("line.toml", kLinePlan), "--db", pg, "--serial", "F1"});
    // SIGCONT whatever happens, or the cluster could not even be stopped.
    struct Thaw {
        std::function<void()> thaw;
        bool frozen = false;
        ~Thaw() {
            if (frozen) thaw();
        }
    } thaw{[this] { cluster("thaw"); }};
    bool reached = false;
    for (int k = 0; k < 6000 && !reached; ++k) {
        reached = contains(slurp(dir_ + "/out" + std::to_string(runs_.load())), "[2/3] mag board test: ");
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reached) << "the plan never reached its second item";
    cluster("freeze");
    thaw.frozen = true;
    Outcome o = running.wait(40);
    seen_ += o.out + o.err;
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(lines(o.err), 1u) << o.err;
    EXPECT_TRUE(contains(o.err, "cannot write results database") &&
                contains(o.err, ": no answer from the server within 5 s; the connection was cut; the run waits in the spool"))
        << o.err;
    cluster("thaw");
    thaw.frozen = false;
    Outcome sync = kivhost({"sync", "--db", pg});
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',') FROM runs"), "F1");
    expect_no_password(cluster_.password());
}

// A second session holds `runs` locked: the server's lock_timeout ends the append, and so does
// Ctrl-C when the connection string turns every server bound off (the watchdog wakes on it).
// Both runs wait in the spool and land once the lock is gone.
TEST_F(PgFaults, HeldLockEndsTheAppend) {
    REQUIRE_CLUSTER(state_, cluster_);
    std::string db = cluster_.fresh_database("kiv_locked");
    std::string plan = write("quick.toml", kQuickPlan);
    ASSERT_EQ(kivhost({"plan", plan, "-q", "--db", cluster_.uri(db), "--serial", "L0"}).exit_code, 0);
    struct Case {
        const char *serial, *options;
        bool interrupt;
        const char *why;
    } cases[] = {
        {"L1", "-c lock_timeout=1s", false, "lock timeout"},
        {"L2", "-c lock_timeout=0 -c statement_timeout=0", true, "interrupted; the connection was cut"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serial);
        std::string pg = cluster_.conninfo(db) + " options='" + c.options + "'";
        pqxx::connection holder(cluster_.conninfo(db));
        pqxx::work hold(holder);
        hold.exec("LOCK TABLE runs IN ACCESS EXCLUSIVE MODE");
        Process p = start({"plan", plan, "-q", "--db", pg, "--serial", c.serial});
        if (c.interrupt) {
            bool waiting = false;
            pqxx::connection watcher(cluster_.conninfo(db));
            for (int k = 0; k < 3000 && !waiting; ++k) {
                pqxx::nontransaction w(watcher);
                waiting = w.exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                 "query LIKE 'INSERT INTO runs%'")[0][0]
                              .as<int>() > 0;
                if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(waiting) << "kivhost never waited on the lock";
            ASSERT_TRUE(p.signal_when("", SIGINT));
        }
        Outcome o = p.wait(30);
        seen_ += o.out + o.err;
        if (!c.interrupt) {
            EXPECT_EQ(o.exit_code, 0) << o.err;
        }
        EXPECT_EQ(lines(o.err), 1u) << o.err;
        EXPECT_TRUE(contains(o.err, c.why) && contains(o.err, "the run waits in the spool")) << o.err;
    }
    // Each to its own target (the spool keeps no password).
    setenv("PGPASSWORD", cluster_.password().c_str(), 1);
    Outcome sync = kivhost({"sync"});
    unsetenv("PGPASSWORD");
    EXPECT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    EXPECT_EQ(cluster_.one(db, "SELECT string_agg(serial, ',' ORDER BY serial) FROM runs"), "L0,L1,L2");
    expect_no_password(cluster_.password());
}

}  // namespace
