// Opening, migrating and appending to the results database through SQLite's C API.
#include "results/results_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

namespace kivhost {

namespace {

// Serves twice: as SQLite's own wait for a lock and as the deadline of the loop that switches the
// journal to WAL. 10000 ms is 10 seconds.
constexpr int kBusyTimeoutMs = 10000;

// Version 1. Each later version is one more step below, applied in order in one transaction,
// so that a file of any older version is brought up to date on open.
const char kSchemaV1[] = R"sql(
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  plan_name TEXT NOT NULL, plan_path TEXT, plan_sha256 TEXT,
  started_at TEXT NOT NULL, ended_at TEXT NOT NULL, duration_s REAL NOT NULL,
  finished INTEGER NOT NULL,
  interrupted INTEGER NOT NULL, stop_signal INTEGER NOT NULL DEFAULT 0,
  outcome TEXT NOT NULL,
  total INTEGER NOT NULL, passed INTEGER NOT NULL, failed INTEGER NOT NULL,
  errors INTEGER NOT NULL, not_run INTEGER NOT NULL, interrupted_items INTEGER NOT NULL,
  serial TEXT, station TEXT, line TEXT, operator TEXT, hostname TEXT,
  kivhost_version TEXT, module_path TEXT, module_size INTEGER, module_sha256 TEXT,
  descriptor_name TEXT, descriptor_version INTEGER,
  device_name TEXT, device_sha256 TEXT,
  seed INTEGER
);
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  name TEXT NOT NULL, subcmd TEXT NOT NULL,
  params TEXT NOT NULL,
  verdict TEXT NOT NULL,
  status INTEGER,
  duration_s REAL NOT NULL,
  message TEXT,
  expect TEXT NOT NULL DEFAULT 'pass',
  timeout_s REAL
);
CREATE TABLE measurements (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  attempt INTEGER,
  name TEXT NOT NULL,
  value REAL, value_text TEXT,
  low REAL, high REAL, low_missing INTEGER NOT NULL, high_missing INTEGER NOT NULL,
  unit TEXT NOT NULL, inside INTEGER NOT NULL
);
CREATE TABLE stream_figures (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  readings INTEGER NOT NULL, duration_s REAL, rate_hz REAL, max_gap_ms REAL,
  non_finite INTEGER NOT NULL, stuck INTEGER NOT NULL,
  axes TEXT NOT NULL
);
CREATE INDEX items_run ON items(run_id);
CREATE INDEX measurements_item ON measurements(item_id);
CREATE INDEX runs_plan_started ON runs(plan_name, started_at);
)sql";

// One schema step: `sql` takes a file from the version before `to` up to `to`.
struct Migration {
    int to;
    const char *sql;
};

// Must stay in rising order of `to`, since migrate() walks it from the front and skips steps the
// file already has. A new file at version 0 runs them all; a file at version 1 skips the first.
const Migration kMigrations[] = {
    {1, kSchemaV1},
};
// Adding a step without raising kResultsSchemaVersion, or the other way round, stops the build
// here.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kResultsSchemaVersion,
              "one migration step per schema version");

// True for a regular file and for a path that does not exist yet, with `exists` telling the two
// apart. On false, `why` holds the reason for the caller's message. stat() follows symbolic links,
// so a link to a regular file is accepted.
bool regular_or_missing(const std::string &path, bool &exists, std::string &why) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        exists = false;
        // ENOENT also covers a missing parent folder; open_for_writing looks at the folder
        // separately.
        if (errno == ENOENT) return true;
        why = std::strerror(errno);
        return false;
    }
    exists = true;
    if (S_ISDIR(st.st_mode)) {
        why = std::strerror(EISDIR);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    return true;
}

// Only for values that are not finite: any other number would come out as "inf" or "-inf". The
// numeric column holds NULL for such values, so this text is what still tells nan from infinity.
std::string value_text(double v) {
    if (std::isnan(v)) return "nan";
    return v > 0 ? "inf" : "-inf";
}

// JSON has no notation for nan or infinity, so such a figure becomes an explicit null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

DbError newer_version(const std::string &path, int version) {
    return DbError("results database '" + path + "' has schema version " + std::to_string(version) +
                   ", newer than this kivhost knows (" + std::to_string(kResultsSchemaVersion) +
                   "); use a newer kivhost");
}

// Raised for a file whose user_version is 0 although it already holds tables or other objects,
// which means something else created it.
DbError not_ours(const std::string &path) {
    return DbError("'" + path + "' is a SQLite database but not a kivhost results database");
}

// Interruption is tested first, so a run that was cut short is never stored as PASS, even when all
// its items so far passed.
const char *run_outcome(const PlanRun &run) {
    if (run.interrupted()) return "INTERRUPTED";
    return run.finished && run.all_passed() ? "PASS" : "FAIL";
}

}  // namespace

// UTC with milliseconds in fixed-width fields, so that sorting the stored text, as the index on
// started_at does, also sorts by time.
std::string db_time(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    // Division rounds toward zero, so times before 1970 need one second less. For -1 ms, ms / 1000
    // is 0 and the remainder -1: t becomes -1 and the milliseconds (-1 + 1000) % 1000 = 999,
    // giving 23:59:59.999 on the last day of 1969.
    if (ms % 1000 < 0) --t;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return out;
}

// Returns an empty string when neither variable gives a usable folder, so the caller has to check
// for that before opening.
std::string default_results_path() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/kivhost/results.sqlite";
    const char *home = std::getenv("HOME");
    if (home && home[0] != '\0') return std::string(home) + "/.local/share/kivhost/results.sqlite";
    return "";
}

// The source gives up its handle, so that its destructor does not close the connection the new
// object now owns. The open functions rely on this when they return a local ResultsDb.
ResultsDb::ResultsDb(ResultsDb &&other) noexcept
    : db_(other.db_), path_(std::move(other.path_)), version_(other.version_) {
    other.db_ = nullptr;
}

ResultsDb::~ResultsDb() {
    if (db_) sqlite3_close_v2(db_);
}

// Always throws. The message is read from the connection at this moment, so call it straight after
// the SQLite call that failed, before another one replaces the error. A null handle means that
// SQLite could not even allocate the connection.
void ResultsDb::fail(const std::string &doing) const {
    throw DbError("cannot " + doing + " results database '" + path_ + "': " +
                  (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

// user_version is a number in the file's header that SQLite itself leaves alone; it is 0 in a new
// file. Reading it makes SQLite look at the file for the first time, which is when a file that is
// no database is found out.
int ResultsDb::read_version() {
    Statement version(*this, "PRAGMA user_version");
    if (!version.step()) return 0;
    return static_cast<int>(version.integer(0));
}

// These settings belong to the connection and not to the file, so both open functions must call
// this. SQLite usually has foreign keys off, and without them the ON DELETE CASCADE clauses of the
// schema would do nothing. Extended result codes are why the WAL loop masks its code.
void ResultsDb::configure() {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) fail("open");
}

void ResultsDb::check_pages() {
    // A damaged page would take an append and lose it, or the rows around it, later.
    Statement check(*this, "PRAGMA quick_check");
    // A sound database answers with the single row "ok"; no row at all is treated the same way.
    std::string first = check.step() ? check.text(0) : "ok";
    if (first == "ok") return;
    // The first problem SQLite names, in one line: "On tree page 4 cell 11: ...".
    if (first.rfind("*** ", 0) == 0 && first.find('\n') != std::string::npos) first.erase(0, first.find('\n') + 1);
    // A header line beginning with "*** " is dropped above when more text follows, and here the
    // rest is cut at its first line break. Without a break find() gives npos and substr keeps
    // everything.
    first = first.substr(0, first.find('\n'));
    if (first.size() > 100) first = first.substr(0, 100) + "...";
    throw DbError("results database '" + path_ + "' is damaged (quick_check: " + first + "); nothing was appended");
}

// Brings the file to kResultsSchemaVersion or throws. The version is read twice: once without a
// lock, so that an up-to-date file costs no write lock, and again inside the transaction, where no
// other process can change it.
void ResultsDb::migrate() {
    version_ = read_version();
    if (version_ > kResultsSchemaVersion) throw newer_version(path_, version_);
    if (version_ == kResultsSchemaVersion) return;
    // Another process may be creating or migrating the same file: decide under the write lock.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("lock");
    // The result is ignored on purpose: the exception already in flight describes the real
    // failure.
    auto rollback = [&] { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); };
    try {
        version_ = read_version();
        if (version_ > kResultsSchemaVersion) throw newer_version(path_, version_);
        // Version 0 is either a brand-new file or a database made by something else; only the new
        // one has an empty sqlite_master. The query lives in this inner block so that it is
        // finalized before the schema changes and the COMMIT.
        if (version_ == 0) {
            Statement objects(*this, "SELECT count(*) FROM sqlite_master");
            if (objects.step() && objects.integer(0) > 0)
                throw not_ours(path_);
        }
        for (const Migration &step : kMigrations) {
            if (step.to <= version_) continue;
            if (sqlite3_exec(db_, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                fail("migrate (to version " + std::to_string(step.to) + ")");
            std::string set = "PRAGMA user_version = " + std::to_string(step.to);
            if (sqlite3_exec(db_, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("migrate");
            version_ = step.to;
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("migrate");
    } catch (...) {
        rollback();
        throw;
    }
}

// Opens or creates the file and leaves it in WAL mode, at the current schema and checked for
// damage. The order matters: the lock wait is configured before the first statement that may meet
// a lock, and the journal mode is settled before migrate() because it cannot enter WAL inside a
// transaction.
ResultsDb ResultsDb::open_for_writing(const std::string &path, bool make_folder) {
    bool exists = false;
    std::string why;
    if (!regular_or_missing(path, exists, why))
        throw DbError("cannot open results database '" + path + "': " + why);
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // An empty folder means a bare file name in the current directory, which needs no check.
    // Otherwise the message can name the missing folder, where SQLite would only say that it
    // cannot open the file.
    if (!exists && !make_folder && !folder.empty() && !std::filesystem::is_directory(folder))
        throw DbError("cannot open results database '" + path + "': its folder '" + folder.string() +
                      "' does not exist");
    if (!exists && make_folder) {
        std::error_code error;
        if (!folder.empty()) std::filesystem::create_directories(folder, error);
        if (error) throw DbError("cannot create folder '" + folder.string() + "' for the results database: " +
                                 error.message());
    }
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Wrapped before rc is looked at: SQLite usually hands out a handle even when opening fails.
    // It carries the error text for fail(), and the destructor closes it when fail() throws.
    ResultsDb db(handle, path);
    if (rc != SQLITE_OK) db.fail("open");
    db.configure();
    db.read_version();  // a file that is not a database says so here
    // WAL lets readers and writers of other stations work side by side. Changing the journal
    // needs the file to itself for a moment; once set, it stays with the file.
    bool wal = false;
    {
        Statement mode(db, "PRAGMA journal_mode");  // finalized before the mode is changed
        wal = mode.step() && mode.text(0) == "wal";
    }
    if (!wal) {
        // SQLite can report busy at once in this switch instead of waiting out its own timeout, so
        // the wait is repeated here with a deadline.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            char *error = nullptr;
            rc = sqlite3_exec(db.db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, &error);
            sqlite3_free(error);
            if (rc == SQLITE_OK) break;
            // The low byte is the primary code. SQLITE_BUSY_RECOVERY, for instance, is 261, and
            // 261 & 0xff = 5 is SQLITE_BUSY, so it is retried; an error of another kind fails at
            // once.
            if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > give_up) db.fail("open");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    db.migrate();
    db.check_pages();
    return db;
}

// A missing file gives nullopt and is not created, since the open flags lack SQLITE_OPEN_CREATE.
// Nothing is migrated here: an older version is accepted as it stands, and an empty file at
// version 0 is returned without any tables, so callers have to look at the version before they
// query.
std::optional<ResultsDb> ResultsDb::open_for_reading(const std::string &path) {
    bool exists = false;
    std::string why;
    if (!regular_or_missing(path, exists, why))
        throw DbError("cannot read results database '" + path + "': " + why);
    if (!exists) return std::nullopt;
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        // A file we may only read is read as it is.
        sqlite3_close_v2(handle);
        handle = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    }
    ResultsDb db(handle, path);
    if (rc != SQLITE_OK) db.fail("read");
    // A failure while configuring would otherwise say "cannot open"; it is thrown again so that
    // the message speaks of reading.
    try {
        db.configure();
        db.version_ = db.read_version();
    } catch (const DbError &) {
        db.fail("read");
    }
    if (db.version_ > kResultsSchemaVersion) throw newer_version(path, db.version_);
    if (db.version_ == 0) {
        Statement objects(db, "SELECT count(*) FROM sqlite_master");
        if (objects.step() && objects.integer(0) > 0)
            throw not_ours(path);
    }
    return db;
}

// Stores the run, its items, their measurements and stream figures in one transaction and returns
// the new runs.id. An exception on the way rolls all of it back, so no reader sees half a run.
// BEGIN IMMEDIATE takes the write lock at the start, so waiting for another writer happens here
// and not midway.
long long ResultsDb::append(const PlanRun &run) {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write");
    try {
        const RunIdentity &id = run.identity;
        std::vector<Outcome> all = outcomes(run);
        auto count = [&](Outcome o) { return static_cast<long long>(std::count(all.begin(), all.end(), o)); };
        Statement insert_run(*this, R"sql(
INSERT INTO runs (plan_name, plan_path, plan_sha256, started_at, ended_at, duration_s, finished,
  interrupted, stop_signal, outcome, total, passed, failed, errors, not_run, interrupted_items,
  serial, station, line, operator, hostname, kivhost_version, module_path, module_size,
  module_sha256, descriptor_name, descriptor_version, device_name, device_sha256, seed)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20,
  ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30))sql");
        // Parameter numbers start at 1 and follow the column list above, so a new column needs its
        // place in the list, in VALUES and here.
        insert_run.bind(1, run.plan_name)
            .bind_text_or_null(2, run.plan_file)
            .bind_text_or_null(3, id.plan.facts ? id.plan.facts->sha256 : "")
            .bind(4, db_time(id.started))
            .bind(5, db_time(id.ended))
            .bind(6, std::optional<double>(run.duration))
            .bind(7, static_cast<long long>(run.finished))
            .bind(8, static_cast<long long>(run.interrupted()))
            .bind(9, static_cast<long long>(run.stop_signal))
            .bind(10, run_outcome(run))
            .bind(11, static_cast<long long>(all.size()))
            .bind(12, count(Outcome::Pass))
            .bind(13, count(Outcome::Fail))
            .bind(14, count(Outcome::Error))
            .bind(15, count(Outcome::NotRun))
            .bind(16, count(Outcome::Interrupted))
            .bind_text_or_null(17, id.serial)
            .bind_text_or_null(18, id.station)
            .bind_text_or_null(19, id.line)
            .bind_text_or_null(20, id.operator_name)
            .bind_text_or_null(21, id.host_name)
            .bind_text_or_null(22, id.kivhost_version)
            .bind_text_or_null(23, id.module.path);
        // Size and hash come from the same facts, so they are either both stored or both NULL.
        if (id.module.facts) {
            insert_run.bind(24, static_cast<long long>(id.module.facts->size)).bind(25, id.module.facts->sha256);
        } else {
            insert_run.bind_null(24).bind_null(25);
        }
        insert_run.bind_text_or_null(26, id.descriptor_name)
            .bind(27, static_cast<long long>(id.descriptor_version))
            .bind_text_or_null(28, id.device_name)
            .bind_text_or_null(29, id.device_sha256);
        if (id.seed) insert_run.bind(30, static_cast<long long>(*id.seed));
        else insert_run.bind_null(30);
        insert_run.run();
        // Must be read before the next insert on this connection, which would replace it; the item
        // rows below refer to it.
        long long run_id = sqlite3_last_insert_rowid(db_);

        // These three are prepared once and reused for each row, with a reset() before the new
        // values are bound.
        Statement insert_item(*this, R"sql(
INSERT INTO items (run_id, position, name, subcmd, params, verdict, status, duration_s, message,
  expect, timeout_s) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11))sql");
        Statement insert_measurement(*this, R"sql(
INSERT INTO measurements (item_id, attempt, name, value, value_text, low, high, low_missing,
  high_missing, unit, inside) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11))sql");
        Statement insert_stream(*this, R"sql(
INSERT INTO stream_figures (item_id, readings, duration_s, rate_hz, max_gap_ms, non_finite, stuck,
  axes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8))sql");

        // `attempt` is the number of a board attempt, or NULL for figures that belong to the item
        // as a whole.
        auto add_measurement = [&](long long item_id, std::optional<int> attempt, const Measurement &m) {
            insert_measurement.reset();
            insert_measurement.bind(1, item_id);
            if (attempt) insert_measurement.bind(2, static_cast<long long>(*attempt));
            else insert_measurement.bind_null(2);
            insert_measurement.bind(3, m.name).bind(4, m.value);
            // bind() stores NULL in `value` both for a missing reading and for one that is not
            // finite; this column keeps them apart. 1.5 gives (1.5, NULL), nan gives (NULL, "nan")
            // and no value gives (NULL, NULL).
            if (m.value && !std::isfinite(*m.value)) insert_measurement.bind(5, value_text(*m.value));
            else insert_measurement.bind_null(5);
            insert_measurement.bind(6, m.low)
                .bind(7, m.high)
                .bind(8, static_cast<long long>(m.low_missing))
                .bind(9, static_cast<long long>(m.high_missing))
                .bind(10, m.unit)
                .bind(11, static_cast<long long>(m.inside));
            insert_measurement.run();
        };

        for (size_t i = 0; i < run.items.size(); ++i) {
            const ItemRun &r = run.items[i];
            const TestItem &item = r.item;
            // Only items that ran to their end: one cut short holds half its figures. The
            // run's counts say how many were not run or interrupted.
            if (!r.ran() || r.interrupted)
                continue;
            // Starts as an object so that an item without parameters is stored as {} and not as
            // null.
            nlohmann::json params = nlohmann::json::object();
            for (const auto &[key, value] : item.params) params[key] = value;
            bool passed = r.passed();
            std::string message = failure_message(r);
            insert_item.reset();
            // The position is the index in the whole plan, from 0, so skipped items leave gaps:
            // with the third of four not run, the rows hold 0, 1 and 3. Bytes in the parameters
            // that are not valid UTF-8 are replaced, because dump() would otherwise throw and undo
            // the whole run.
            insert_item.bind(1, run_id)
                .bind(2, static_cast<long long>(i))
                .bind(3, item.name)
                .bind(4, item.subcmd)
                .bind(5, params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                .bind(6, verdict_text(r));
            if (r.state == ItemState::Answered) insert_item.bind(7, static_cast<long long>(r.status));
            else insert_item.bind_null(7);
            // The optional wrapper chooses the overload: a bare double would convert to long long
            // instead, and 1.75 seconds would be stored as 1.
            insert_item.bind(8, std::optional<double>(r.duration));
            if (passed) insert_item.bind_null(9);
            else insert_item.bind(9, message);
            insert_item.bind(10, item.expect_fail ? "fail" : "pass").bind(11, std::optional<double>(item.timeout));
            insert_item.run();
            long long item_id = sqlite3_last_insert_rowid(db_);

            if (r.board) {
                // Each attempt's figures are stored under its number, and the reported ones again
                // with a NULL attempt. Queries have to pick one of the two sets, or they may count
                // the same measurement twice.
                for (const BoardAttempt &a : r.board->attempts)
                    for (const Measurement &m : a.measurements) add_measurement(item_id, a.number, m);
                for (const Measurement &m : r.board->reported) add_measurement(item_id, std::nullopt, m);
            }
            if (r.judgement)
                for (const Measurement &m : r.judgement->measurements) add_measurement(item_id, std::nullopt, m);
            if (r.stream) {
                const StreamSummary &s = *r.stream;
                // The axes go into one JSON object keyed by axis name, so their number and names
                // need no columns of their own.
                nlohmann::json axes = nlohmann::json::object();
                for (const AxisFigures &a : s.axes)
                    axes[a.name] = {{"mean", finite_or_null(a.mean)},
                                    {"sd", finite_or_null(a.sd)},
                                    {"min", finite_or_null(a.min)},
                                    {"max", finite_or_null(a.max)}};
                insert_stream.reset();
                insert_stream.bind(1, item_id)
                    .bind(2, static_cast<long long>(s.readings))
                    .bind(3, std::optional<double>(s.seconds))
                    .bind(4, s.rate_hz)
                    .bind(5, s.largest_gap_ms)
                    .bind(6, static_cast<long long>(s.nonfinite))
                    .bind(7, static_cast<long long>(s.stuck))
                    .bind(8, axes.dump());
                insert_stream.run();
            }
        }
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write");
        return run_id;
    } catch (...) {
        // SQLite ends the transaction by itself after some errors, such as a full disk; this
        // ROLLBACK then fails without harm, and its result is not looked at.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Keeps a reference to the database, so the ResultsDb must outlive the statement and stay where it
// is.
Statement::Statement(const ResultsDb &db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        // The destructor does not run when a constructor throws, so cleaning up is done here;
        // finalizing a null statement does nothing.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw DbError("cannot read results database '" + db.path() + "': " + sqlite3_errmsg(db.handle()));
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
void check_bind(const ResultsDb &db, int rc) {
    if (rc != SQLITE_OK)
        throw DbError("cannot write results database '" + db.path() + "': " + sqlite3_errmsg(db.handle()));
}
}  // namespace

Statement &Statement::bind(int index, const std::string &text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as the result of
    // db_time() can be bound.
    check_bind(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement &Statement::bind(int index, const char *text) {
    if (!text) return bind_null(index);
    check_bind(db_, sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT));
    return *this;
}

Statement &Statement::bind(int index, long long value) {
    check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement &Statement::bind(int index, std::optional<double> value) {
    // NULL stands for no value as well as for nan and the infinities, so a number read back from
    // these columns is a finite one.
    if (!value || !std::isfinite(*value)) return bind_null(index);
    check_bind(db_, sqlite3_bind_double(stmt_, index, *value));
    return *this;
}

Statement &Statement::bind_null(int index) {
    check_bind(db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

// Stores an identity field that was not given as NULL, so that queries can tell it with IS NULL
// instead of comparing with an empty string.
Statement &Statement::bind_text_or_null(int index, const std::string &text) {
    return text.empty() ? bind_null(index) : bind(index, text);
}

// True while there is a row to read, false once the statement is done; anything else throws, a
// lock still held after the busy timeout included.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    bool writing = !sqlite3_stmt_readonly(stmt_);
    throw DbError(std::string("cannot ") + (writing ? "write" : "read") + " results database '" + db_.path() +
                  "': " + sqlite3_errmsg(db_.handle()));
}

// Stepping to the end matters even for an insert: a write statement left unfinished would make the
// COMMIT fail.
void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // The return value only repeats the error of the last step(), which has already been thrown.
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values, so without this a parameter left unbound would carry
    // over from the previous row.
    sqlite3_clear_bindings(stmt_);
}

// Ask this before reading the column in another form: after a type conversion SQLite no longer
// defines what the column type is.
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// A NULL column reads as 0 here and as 0.0 in real(), so where the difference matters, ask
// is_null() first.
long long Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
    const unsigned char *t = sqlite3_column_text(stmt_, column);
    // The length is asked for after the text, so that it counts the bytes of the UTF-8 form just
    // fetched; text with a zero byte inside stays whole. NULL becomes an empty string.
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

std::optional<double> Statement::optional_real(int column) const {
    if (is_null(column)) return std::nullopt;
    return real(column);
}

}  // namespace kivhost
