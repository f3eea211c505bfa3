// The live page's reads, written once over both backends' SQL (they differ in how a time is
// written and compared), and each backend's read-only connection and wait for a change.
#include "results/line_view.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "results/pg_link.h"
#include "results/results_store.h"

namespace kivhost {

namespace {

using Value = PgLink::Value;
using Row = PgLink::Row;

// SQL NULL and empty text both come out as empty.
std::string text(const Value &v) { return v ? *v : std::string(); }
// NULL, empty text and text that does not start with a number all give 0, so a caller cannot tell
// a missing number from zero.
long long number(const Value &v) { return v && !v->empty() ? std::atoll(v->c_str()) : 0; }

// The reads, over the one primitive each backend gives: a statement with text parameters.
class SqlLineReader : public LineReader {
  public:
    // Fills the view section by section, each from its own statement. Sections whose table the
    // database lacks stay empty instead of failing.
    LineView read(const LineSpans &spans) override {
        LineView view;
        view.hour_since = spans.hour_since;
        view.shift_since = spans.shift_since;
        view.failures_since = spans.failures_since;
        // Without this table there are no stations, so the loop over them below does nothing
        // either.
        if (has_states()) {
            // The columns are read by position as r[0] to r[12]; a column added or moved here must
            // be moved in the assignments below too.
            for (const Row &r :
                 rows("SELECT station, line, state, serial, operator, item, item_index, items, " + time("unit_started_at") +
                          ", " + time("item_started_at") + ", verdict, alarm, " + time("updated_at") +
                          " FROM station_state ORDER BY station",
                      {})) {
                StationView s;
                StationState &st = s.state;
                st.station = text(r[0]);
                st.line = text(r[1]);
                st.state = text(r[2]);
                st.serial = text(r[3]);
                st.operator_name = text(r[4]);
                st.item = text(r[5]);
                st.item_index = number(r[6]);
                st.items = number(r[7]);
                st.unit_started_at = text(r[8]);
                st.item_started_at = text(r[9]);
                st.verdict = text(r[10]);
                st.alarm = text(r[11]);
                st.updated_at = text(r[12]);
                view.stations.push_back(std::move(s));
            }
        }
        // Three statements for each station: its latest runs and its first passes over two spans.
        // The id settles the order of runs that started at the same time.
        for (StationView &s : view.stations) {
            for (const Row &r : rows("SELECT serial, outcome, " + time("started_at") + ", " + time("ended_at") +
                                         " FROM runs WHERE coalesce(station, '') = ?1 ORDER BY started_at DESC, id DESC LIMIT " +
                                         std::to_string(kLatestUnits),
                                     {s.state.station}))
                s.latest.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3])});
            s.hour = first_pass(s.state.station, spans.hour_since);
            s.shift = first_pass(s.state.station, spans.shift_since);
        }
        // The line's units this shift by serial: passed first time at every station they met,
        // and passed at the end at every one.
        Row yield = rows(
            "WITH u AS (SELECT DISTINCT serial FROM runs WHERE started_at >= " + at(1) +
                " AND serial IS NOT NULL AND outcome <> 'INTERRUPTED'), "
                "r AS (SELECT x.serial, x.outcome, "
                "ROW_NUMBER() OVER (PARTITION BY x.serial, x.station ORDER BY x.started_at, x.id) AS n_first, "
                "ROW_NUMBER() OVER (PARTITION BY x.serial, x.station ORDER BY x.started_at DESC, x.id DESC) AS n_last "
                "FROM runs x JOIN u ON u.serial = x.serial WHERE x.outcome <> 'INTERRUPTED') "
                "SELECT count(DISTINCT serial), "
                "count(DISTINCT serial) - count(DISTINCT CASE WHEN n_first = 1 AND outcome <> 'PASS' THEN serial END), "
                "count(DISTINCT serial) - count(DISTINCT CASE WHEN n_last = 1 AND outcome <> 'PASS' THEN serial END) "
                "FROM r",
            {spans.shift_since})[0];
        // Serials with a run this shift are picked first, then all their runs are ranked, those
        // before the shift included. A serial drops out of a count if even one station's first, or
        // last, run is not a PASS. Example: A passes everywhere, B fails once and then passes, C
        // fails and stays failed. That gives 3 units, 3 - 2 = 1 passed first time and 3 - 1 = 2
        // passed finally.
        view.units = number(yield[0]);
        view.first_passed = number(yield[1]);
        view.finally_passed = number(yield[2]);
        // One row for each item name, the most frequent first. max() picks the message that sorts
        // last as text, not the newest one; it stands for the whole group.
        for (const Row &r : rows("SELECT i.name, count(*), max(i.message) FROM items i JOIN runs r ON r.id = i.run_id "
                                 "WHERE r.started_at >= " + at(1) + " AND i.verdict IN ('FAIL', 'ERROR') "
                                 "GROUP BY i.name ORDER BY count(*) DESC, i.name LIMIT " + std::to_string(kFailures),
                                 {spans.failures_since}))
            view.failures.push_back({text(r[0]), number(r[1]), text(r[2])});
        // alarms_kept lets a reader of the view tell a database that keeps no alarms from a shift
        // that had none.
        if (has_table("alarms")) {
            view.alarms_kept = true;
            for (const Row &r : rows("SELECT station, item, units, " + time("raised_at") + ", cleared_by, " +
                                         time("cleared_at") + " FROM alarms WHERE raised_at >= " + at(1) +
                                         " ORDER BY raised_at DESC, id DESC LIMIT " + std::to_string(kAlarms),
                                     {spans.shift_since}))
                view.alarms.push_back({text(r[0]), text(r[1]), text(r[2]), text(r[3]), text(r[4]), text(r[5])});
        }
        // Taken from the database's clock, in the same form as the other times.
        view.now = text(rows("SELECT " + now(), {})[0][0]);
        return view;
    }

  protected:
    // A statement whose parameters are written ?1, ?2, ...
    virtual std::vector<Row> rows(const std::string &sql, const std::vector<Value> &params) = 0;
    virtual std::string time(const std::string &column) const = 0;  // as a db_time() text
    virtual std::string at(int parameter) const = 0;                 // a db_time() parameter as a time
    virtual std::string now() const = 0;
    virtual bool has_table(const std::string &name) = 0;
    bool has_states() { return has_table("station_state"); }

  private:
    // Counts the runs since `since` that are their serial's first at this station, then how many
    // of those passed. The search for an earlier run has no time limit: a unit that failed at
    // 07:50 and passed at 08:10 adds nothing to a span from 08:00. Interrupted runs neither count
    // nor hide a later one. The coalesce is needed because a sum over no rows is NULL.
    FirstPass first_pass(const std::string &station, const std::string &since) {
        Row r = rows("SELECT count(*), coalesce(sum(CASE WHEN r.outcome = 'PASS' THEN 1 ELSE 0 END), 0) FROM runs r "
                     "WHERE r.station = ?1 AND r.started_at >= " + at(2) +
                         " AND r.serial IS NOT NULL AND r.outcome <> 'INTERRUPTED' AND NOT EXISTS (SELECT 1 FROM runs p "
                         "WHERE p.serial = r.serial AND p.station = r.station AND p.outcome <> 'INTERRUPTED' AND "
                         "(p.started_at < r.started_at OR (p.started_at = r.started_at AND p.id < r.id)))",
                     {station, since})[0];
        return {number(r[0]), number(r[1])};
    }
};

// Times are kept in the file as text, so columns and parameters go into the SQL unchanged and are
// compared as text.
class SqliteLineReader : public SqlLineReader {
  public:
    explicit SqliteLineReader(const std::string &path) : path_(path) {
        struct stat st {};
        // Asked before SQLite opens the file, so the message can give the system's own reason.
        if (::stat(path.c_str(), &st) != 0)
            throw DbError("cannot read results database '" + path + "': " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw DbError("cannot read results database '" + path + "': not a regular file");
        // Read-only, whatever the file's mode: this connection can write nothing.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            fail("open");
        // A read that meets another connection's lock retries for up to two seconds before it
        // fails.
        sqlite3_busy_timeout(db_, 2000);
        // user_version is 0 in a SQLite file that never set it. This is also the first read of the
        // file: opening alone does not show that it is a database.
        if (number(rows("PRAGMA user_version", {})[0][0]) == 0) throw DbError("'" + path + "' is no kivhost results database");
        // The starting point for wait_change, which then reports only commits made after this.
        version_ = data_version();
    }
    ~SqliteLineReader() override { sqlite3_close_v2(db_); }
    const std::string &shown() const override { return path_; }
    // The version is compared before the deadline is, so even a bound of zero asks once. Several
    // commits between two polls count as one change. The wait can run past the bound by about one
    // sleep.
    bool wait_change(std::chrono::milliseconds bound) override {
        // data_version moves when another connection commits to the file: cheap to ask.
        auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            long long v = data_version();
            if (v != version_) {
                version_ = v;
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::string follows() const override { return "the file's changes (PRAGMA data_version, every 50 ms)"; }

  protected:
    // Returns every column as text, whatever its stored type, so both backends hand the shared
    // reads the same kind of row.
    std::vector<Row> rows(const std::string &sql, const std::vector<Value> &params) override {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail("read");
        for (size_t i = 0; i < params.size(); ++i) {
            // SQLite numbers parameters from 1, the vector from 0. A parameter without a value is
            // bound as NULL.
            if (params[i]) sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i]->c_str(), -1, SQLITE_TRANSIENT);
            else sqlite3_bind_null(stmt, static_cast<int>(i + 1));
        }
        std::vector<Row> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // A null pointer here means SQL NULL, kept apart from empty text.
                const unsigned char *t = sqlite3_column_text(stmt, c);
                row.push_back(t ? Value(reinterpret_cast<const char *>(t)) : Value());
            }
            out.push_back(std::move(row));
        }
        // Released before the result is checked, so a failed read leaves no statement open.
        // Anything but SQLITE_DONE means the loop ended on an error, and the rows so far are
        // discarded.
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) fail("read");
        return out;
    }
    std::string time(const std::string &column) const override { return column; }
    std::string at(int parameter) const override { return "?" + std::to_string(parameter); }
    // %f writes seconds with three decimals, the same form the PostgreSQL reader produces.
    std::string now() const override { return "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')"; }
    bool has_table(const std::string &name) override {
        return !rows("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {name}).empty();
    }

  private:
    // Only values from the same connection can be compared, which is why the last one is kept
    // beside db_.
    long long data_version() { return number(rows("PRAGMA data_version", {})[0][0]); }
    [[noreturn]] void fail(const std::string &doing) {
        // SQLite leaves the handle null only when it had no memory for it; after other failed
        // opens the handle still holds the message.
        throw DbError("cannot " + doing + " results database '" + path_ + "': " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    std::string path_;
    sqlite3 *db_ = nullptr;
    long long version_ = 0;
};

constexpr std::chrono::milliseconds kPgConnectBound{5000};
constexpr std::chrono::milliseconds kPgReadBound{5000};

// Connects in its constructor, so an unreachable server or a refused role is reported when the
// reader is opened, not at the first read.
class PgLineReader : public SqlLineReader {
  public:
    explicit PgLineReader(const std::string &conninfo) : conninfo_(conninfo), shown_(masked_target(conninfo)) {
        connect();
    }
    const std::string &shown() const override { return shown_; }
    // With a lost link the sleep comes first, so repeated calls do not hammer the server.
    // connect() throws while the server stays away, and the next call tries again. Several notices
    // within one wait count as one change.
    bool wait_change(std::chrono::milliseconds bound) override {
        if (!link_ || link_->broken()) {
            // The server went away: try again, and say "changed" so the page is read anew.
            link_.reset();
            std::this_thread::sleep_for(bound);
            connect();
            return true;
        }
        return link_->wait_notifications(bound) > 0;
    }
    std::string follows() const override {
        return std::string("the stations' notices (LISTEN ") + kStationStateChannel + ")";
    }

  protected:
    std::vector<Row> rows(const std::string &sql, const std::vector<Value> &params) override {
        if (!link_ || link_->broken()) connect();
        std::string pg = sql;
        // Turns ?1 into $1. Every question mark is replaced, even inside a quoted text, so the
        // shared SQL must use the character for parameters only.
        for (size_t at = pg.find('?'); at != std::string::npos; at = pg.find('?', at + 1)) pg[at] = '$';
        return link_->query(pg, params, kPgReadBound);
    }
    std::string time(const std::string &column) const override {
        // The quoted T and Z are copied as they stand, and MS gives three digits of milliseconds.
        return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    }
    // The cast makes the comparison one of times, not of text.
    std::string at(int parameter) const override { return "$" + std::to_string(parameter) + "::timestamptz"; }
    std::string now() const override { return time("now()"); }
    bool has_table(const std::string &name) override {
        // to_regclass gives NULL for an unknown name instead of an error. The cast to int matters:
        // a boolean would arrive as "t", which number() reads as 0.
        return number(rows("SELECT (to_regclass(?1) IS NOT NULL)::int", {name})[0][0]);
    }

  private:
    // link_ is set only after every step has passed, so a connection whose role was refused is
    // never read through. LISTEN belongs to the session and has to be repeated on each new
    // connection.
    void connect() {
        link_.reset();
        auto link = std::make_unique<PgLink>(conninfo_, shown_, kPgConnectBound);
        check_reads_only(*link);
        // A second barrier behind the role check: transactions on this connection start read-only.
        link->query("SET default_transaction_read_only = on", {}, kPgReadBound);
        link->query(std::string("LISTEN ") + kStationStateChannel, {}, kPgReadBound);
        link_ = std::move(link);
    }
    // The page's role must be unable to write: refused unless it is a member of kivhost_reader
    // and may insert, update, delete or truncate in none of the tables (nor is a superuser).
    void check_reads_only(PgLink &link) {
        Row who = link.query("SELECT current_user, (SELECT rolsuper FROM pg_roles WHERE rolname = current_user)::int, "
                             "(EXISTS (SELECT FROM pg_roles WHERE rolname = 'kivhost_reader') AND "
                             "pg_has_role(current_user, 'kivhost_reader', 'MEMBER'))::int",
                             {}, kPgReadBound)[0];
        std::string role = text(who[0]);
        std::string how = "serve reads through a role that can only read: make one with CREATE ROLE page LOGIN "
                          "PASSWORD '...' IN ROLE kivhost_reader, and give its connection string";
        // Tested first because a superuser holds every privilege and would otherwise be reported
        // with a list of all the tables.
        if (number(who[1]))
            throw DbError("cannot serve results database '" + shown_ + "': role '" + role +
                              "' is a superuser and could write; " + how,
                          DbError::Kind::kRefused);
        // Looks at ordinary and partitioned tables of the current schema; one of the four
        // privileges on one table is enough to refuse.
        std::vector<Row> writable = link.query(
            "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND "
            "(has_table_privilege(c.oid, 'INSERT') OR has_table_privilege(c.oid, 'UPDATE') OR "
            "has_table_privilege(c.oid, 'DELETE') OR has_table_privilege(c.oid, 'TRUNCATE')) ORDER BY 1",
            {}, kPgReadBound);
        if (!writable.empty()) {
            std::string tables;
            for (const Row &r : writable) tables += (tables.empty() ? "" : ", ") + text(r[0]);
            throw DbError("cannot serve results database '" + shown_ + "': role '" + role + "' may write " + tables +
                              "; " + how,
                          DbError::Kind::kRefused);
        }
        if (!number(who[2]))
            throw DbError("cannot serve results database '" + shown_ + "': role '" + role +
                              "' is not a member of kivhost_reader; " + how,
                          DbError::Kind::kRefused);
    }
    // The messages built in this class name shown_, the masked form, and not conninfo_.
    std::string conninfo_, shown_;
    std::unique_ptr<PgLink> link_;
};

}  // namespace

// Whatever is not a PostgreSQL target is taken as a file path. Both constructors throw when they
// fail, so the result is never null.
std::unique_ptr<LineReader> LineReader::open(const std::string &target) {
    if (is_postgres_target(target)) return std::make_unique<PgLineReader>(target);
    return std::make_unique<SqliteLineReader>(target);
}

}  // namespace kivhost
