// Opening, migrating, appending to and reading the results database through SQLite's C API.
#include "results/results_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "results/stored_columns.h"

namespace kivhost {

namespace {

constexpr int kBusyTimeoutMs = 10000;
// One thread uses a connection at a time: no lock around every call.
constexpr int kOpenFlags = SQLITE_OPEN_NOMUTEX;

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

// Version 2: each run's UUID, the key that a run is appended under exactly once (older runs
// are given one derived from the run itself: fill_run_uuids), and a covering index of the
// reported values that stats, limits and the history page read in one ordered scan.
const char kSchemaV2[] = R"sql(
ALTER TABLE runs ADD COLUMN uuid TEXT;
CREATE UNIQUE INDEX runs_uuid ON runs(uuid);
CREATE INDEX measurements_reported ON measurements(item_id, id, name, value, low, high, low_missing,
  high_missing, unit, inside) WHERE attempt IS NULL;
)sql";

// Version 3: the report file a run wrote, and the index that finds a unit's runs by serial in
// time order (the station's look-up at a scan, `kivhost history`, the units' first runs).
const char kSchemaV3[] = R"sql(
ALTER TABLE runs ADD COLUMN report_path TEXT;
CREATE INDEX runs_serial_started ON runs(serial, started_at);
)sql";

// Version 4: the schema's version and the oldest version that may still write it, side by
// side (PRAGMA user_version holds the latter from now on: see kMigrations).
const char kSchemaV4[] = R"sql(
CREATE TABLE schema_info (version INTEGER NOT NULL, min_writer_version INTEGER NOT NULL);
)sql";

// Version 5: the line alarms of the stations, and who cleared each (a station that stopped on
// one leaves it uncleared).
const char kSchemaV5[] = R"sql(
CREATE TABLE alarms (
  id INTEGER PRIMARY KEY,
  raised_at TEXT NOT NULL,
  station TEXT, line TEXT,
  item TEXT NOT NULL,
  units TEXT NOT NULL,
  cleared_by TEXT, cleared_at TEXT
);
CREATE INDEX alarms_raised ON alarms(raised_at);
)sql";

// Version 6: each station's state as it stands (one row a station, written as units and items
// start and end, read by `kivhost serve`), and the indexes of a station's latest runs and of the
// runs since a time that the live page reads. A kivhost that knows nothing of it writes runs
// as before, and its station has no state row. The station index is on coalesce(station, ''),
// which only the live page asks by: a unit's runs at a station keep to the serial index.
const char kSchemaV6[] = R"sql(
CREATE TABLE station_state (
  station TEXT PRIMARY KEY,
  line TEXT,
  state TEXT NOT NULL,
  serial TEXT, operator TEXT,
  item TEXT, item_index INTEGER, items INTEGER,
  unit_started_at TEXT, item_started_at TEXT,
  verdict TEXT, alarm TEXT,
  updated_at TEXT NOT NULL
);
CREATE INDEX runs_station_started ON runs((coalesce(station, '')), started_at);
CREATE INDEX runs_started ON runs(started_at);
)sql";

struct Migration {
    int to;
    int min_writer;
    const char *sql;
    void (SqliteStore::*fill)();  // rows the step's SQL cannot make, after it
};

// The steps from one schema version to the next, the same in both backends (results_pg.cpp).
// The rule that keeps a line running while its stations upgrade one by one:
// - a step only adds (a table, a nullable column or one with a default, an index, a view, a
//   trigger), so that a kivhost of an older version still writes and reads what it knows;
// - `min_writer` is the oldest schema version whose writes keep the database right after the
//   step: the last one's unless the step needs every writer to know it (a NOT NULL column
//   without a default, figures that every append must keep). Derived figures are better kept
//   by a trigger, or caught up by the newer kivhost from the runs it has not seen, than by
//   raising min_writer: that locks every older station out;
// - a kivhost refuses a database only when its min_writer_version is above its own version,
//   and migrates one of an older version.
// PRAGMA user_version holds min_writer_version, since a kivhost of schema 2 reads it as the
// version and refuses above its own: so even that one keeps writing while min_writer is 2.
// A new step is one more line here (and in kPgMigrations), never an edit of an old one.
const Migration kMigrations[] = {
    {1, 1, kSchemaV1, nullptr},
    {2, 2, kSchemaV2, &SqliteStore::fill_run_uuids},
    {3, 2, kSchemaV3, nullptr},
    {4, 2, kSchemaV4, nullptr},
    {5, 2, kSchemaV5, nullptr},
    {6, 2, kSchemaV6, nullptr},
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



DbError newer_version(const std::string &path, const SchemaVersion &v) {
    return DbError("results database '" + path + "' has schema version " + std::to_string(v.version) +
                   ", which only a kivhost of schema version " + std::to_string(v.min_writer) +
                   " or newer may write (this one knows " + std::to_string(kResultsSchemaVersion) +
                   "); use a newer kivhost");
}

// Before schema_info (version 4) user_version was the version itself; versions 1 to 3 may be
// written from version 2 on (1 by itself). A larger one is a newer kivhost's that we cannot read.
SchemaVersion before_schema_info(int version) {
    return {version, version <= 3 ? std::min(version, 2) : version};
}

// Raised for a file whose user_version is 0 although it already holds tables or other objects,
// which means something else created it.
DbError not_ours(const std::string &path) {
    return DbError("'" + path + "' is a SQLite database but not a kivhost results database");
}


// "INSERT INTO t (parent, a, b) VALUES (?1, ?2, ?3)": one row of a relation.
template <class Row>
std::string insert_sql(const StoredRelation<Row> &relation) {
    std::string sql = std::string("INSERT INTO ") + relation.table + " (" + column_names(relation, true) + ") VALUES (";
    for (size_t k = 1; k <= insert_width(relation); ++k) sql += (k > 1 ? ", ?" : "?") + std::to_string(k);
    return sql + ")";
}

// The row's columns bound after the parent's id, when the relation has one.
template <class Row>
void bind_columns(Statement &statement, const StoredRelation<Row> &relation, const Row &row) {
    struct Sink {
        Statement &s;
        int at;
        void text(const std::string &t) { s.bind(at++, t); }
        void null() { s.bind_null(at++); }
        void integer(long long v) { s.bind(at++, v); }
        void real(double v) { s.bind(at++, std::optional<double>(v)); }
        void boolean(bool v) { s.bind(at++, static_cast<long long>(v)); }
    } sink{statement, relation.parent ? 2 : 1};
    put_columns(relation, row, sink);
}

// The relation's columns as a select list, each one this file's table lacks read as NULL.
template <class Row>
std::string present_columns(const SqliteStore &db, const StoredRelation<Row> &relation) {
    Statement info(db, (std::string("SELECT name FROM pragma_table_info('") + relation.table + "')").c_str());
    std::vector<std::string> present;
    while (info.step()) present.push_back(info.text(0));
    std::string out;
    for (const auto &column : relation.columns) {
        bool there = std::find(present.begin(), present.end(), column.name) != present.end();
        out += (out.empty() ? "" : ", ") + std::string(there ? column.name : "NULL");
    }
    return out;
}

// The row's fields from the statement's columns, from `first` on, in the relation's order.
template <class Row>
void read_columns(const StoredRelation<Row> &relation, const Statement &q, int first, Row &row) {
    int at = first;
    for (const auto &column : relation.columns) {
        std::visit(
            [&](auto member) {
                auto &value = row.*member;
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) value = q.text(at);
                else if constexpr (std::is_same_v<T, bool>) value = q.integer(at) != 0;
                else if constexpr (std::is_same_v<T, long long>) value = q.integer(at);
                else if constexpr (std::is_same_v<T, double>) value = q.real(at);
                else if constexpr (std::is_same_v<T, std::optional<double>>) value = q.optional_real(at);
                else value = q.optional_integer(at);
            },
            column.field);
        ++at;
    }
}

}  // namespace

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

SqliteStore::SqliteStore(SqliteStore &&other) noexcept
    : db_(other.db_), path_(std::move(other.path_)), version_(other.version_) {
    other.db_ = nullptr;
}

SqliteStore::~SqliteStore() {
    if (db_) sqlite3_close_v2(db_);
}

void SqliteStore::fail(const std::string &doing) const {
    throw DbError("cannot " + doing + " results database '" + path_ + "': " +
                  (db_ ? sqlite3_errmsg(db_) : "out of memory"));
}

SchemaVersion SqliteStore::read_version() {
    int user_version = 0;
    {
        Statement version(*this, "PRAGMA user_version");
        if (version.step()) user_version = static_cast<int>(version.integer(0));
    }
    {
        Statement table(*this, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_info'");
        if (!table.step() || table.integer(0) == 0) return before_schema_info(user_version);
    }
    Statement info(*this, "SELECT max(version), max(min_writer_version) FROM schema_info");
    if (!info.step() || info.is_null(0)) return before_schema_info(user_version);
    return {static_cast<int>(info.integer(0)), static_cast<int>(info.integer(1))};
}

void SqliteStore::configure() {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) fail("open");
}

std::vector<std::string> SqliteStore::check_pages(size_t most) {
    std::string sql = "PRAGMA integrity_check(" + std::to_string(std::max<size_t>(most, 1)) + ")";
    Statement check(*this, sql.c_str());
    std::vector<std::string> problems;
    for (;;) {
        bool row = false;
        try {
            row = check.step();
        } catch (const DbError &) {
            // Damage that stops the check itself (a page of the schema, say) is its answer.
            int code = sqlite3_errcode(db_) & 0xff;
            if (code != SQLITE_CORRUPT) throw;
            problems.push_back(sqlite3_errstr(code));
            break;
        }
        if (!row) break;
        std::string line = check.text(0);
        if (line == "ok") continue;
        // "*** in database main ***\nOn tree page 4 cell 11: ..." -> one line per problem.
        if (line.rfind("*** ", 0) == 0 && line.find('\n') != std::string::npos) line.erase(0, line.find('\n') + 1);
        for (size_t at; (at = line.find('\n')) != std::string::npos;) line[at] = ' ';
        if (line.size() > 200) line = line.substr(0, 200) + "...";
        if (problems.size() < most) problems.push_back(line);
    }
    return problems;
}

namespace {
// The tables an append writes, as a file of this schema has them.
constexpr const char *kWrittenTables[] = {"runs", "items", "measurements", "stream_figures"};
}  // namespace

void SqliteStore::check_tables() {
    std::string sql = "SELECT count(DISTINCT name) FROM sqlite_master WHERE type = 'table' AND name IN (";
    for (const char *name : kWrittenTables) sql += std::string(name == kWrittenTables[0] ? "'" : ", '") + name + "'";
    sql += ")";
    Statement tables(*this, sql.c_str());
    if (!tables.step() || tables.integer(0) != static_cast<long long>(std::size(kWrittenTables)))
        throw DbError("results database '" + path_ + "' lacks some of the tables of its schema version " +
                      std::to_string(version_) + " (run kivhost db check --db '" + path_ + "'); nothing was appended");
}

void SqliteStore::migrate() {
    SchemaVersion v = read_version();
    version_ = v.version;
    if (v.min_writer > kResultsSchemaVersion) throw newer_version(path_, v);
    if (version_ >= kResultsSchemaVersion) return;
    // Another process may be creating or migrating the same file: decide under the write lock.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("lock");
    auto rollback = [&] { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); };
    try {
        v = read_version();
        version_ = v.version;
        if (v.min_writer > kResultsSchemaVersion) throw newer_version(path_, v);
        if (version_ == 0) {
            Statement objects(*this, "SELECT count(*) FROM sqlite_master");
            if (objects.step() && objects.integer(0) > 0)
                throw not_ours(path_);
        }
        for (const Migration &step : kMigrations) {
            if (step.to <= version_) continue;
            if (sqlite3_exec(db_, step.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                fail("migrate (to version " + std::to_string(step.to) + ")");
            if (step.fill) (this->*step.fill)();
            version_ = step.to;
            v.min_writer = std::max(v.min_writer, step.min_writer);
        }
        // Before schema_info (version 4) user_version was the version itself.
        std::string set = version_ >= 4 ? "DELETE FROM schema_info; INSERT INTO schema_info VALUES (" +
                                              std::to_string(version_) + ", " + std::to_string(v.min_writer) +
                                              "); PRAGMA user_version = " + std::to_string(v.min_writer)
                                        : "PRAGMA user_version = " + std::to_string(version_);
        if (sqlite3_exec(db_, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("migrate");
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("migrate");
    } catch (...) {
        rollback();
        throw;
    }
}

void SqliteStore::fill_run_uuids() {
    std::vector<long long> ids;
    {
        Statement q(*this, "SELECT id FROM runs WHERE uuid IS NULL ORDER BY id");
        while (q.step()) ids.push_back(q.integer(0));
    }
    Statement set(*this, "UPDATE runs SET uuid = ?1 WHERE id = ?2");
    for (long long id : ids) {
        std::optional<StoredRun> run = read_run(id);  // its uuid empty: derived from the rest
        if (!run) continue;
        set.reset();
        set.bind(1, run->uuid).bind(2, id);
        set.run();
    }
}

SqliteStore SqliteStore::open_for_writing(const std::string &path, bool make_folder) {
    bool exists = false;
    std::string why;
    if (!regular_or_missing(path, exists, why))
        throw DbError("cannot open results database '" + path + "': " + why);
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!exists && !make_folder && !folder.empty() && !std::filesystem::is_directory(folder))
        throw DbError("cannot open results database '" + path + "': its folder '" + folder.string() +
                      "' does not exist");
    if (!exists && make_folder) {
        // kivhost's own data folder, made by it, and the files it starts there are for their
        // owner only: a line's results are no other local user's to read. Files already there
        // keep their mode (docs/results-db.md says how to share one).
        std::error_code error;
        bool made = !folder.empty() && !std::filesystem::exists(folder, error) &&
                    std::filesystem::create_directories(folder, error);
        if (error) throw DbError("cannot create folder '" + folder.string() + "' for the results database: " +
                                 error.message());
        if (made) ::chmod(folder.c_str(), 0700);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | kOpenFlags, nullptr);
    SqliteStore db(handle, path);
    if (rc != SQLITE_OK) db.fail("open");
    db.configure();
    try {
        db.read_version();  // a file that is not a database says so here
    } catch (const DbError &) {
        db.throw_if_damaged();
        throw;
    }
    // WAL lets readers and writers of other stations work side by side. Changing the journal
    // needs the file to itself for a moment; once set, it stays with the file.
    bool wal = false;
    {
        Statement mode(db, "PRAGMA journal_mode");  // finalized before the mode is changed
        wal = mode.step() && mode.text(0) == "wal";
    }
    if (!wal) {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            char *error = nullptr;
            rc = sqlite3_exec(db.db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, &error);
            sqlite3_free(error);
            if (rc == SQLITE_OK) break;
            if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > give_up) db.fail("open");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    try {
        db.migrate();
        db.check_tables();
    } catch (const DbError &) {
        db.throw_if_damaged();
        throw;
    }
    return db;
}

std::optional<SqliteStore> SqliteStore::open_for_reading(const std::string &path, bool bring_up_to_date) {
    bool exists = false;
    std::string why;
    if (!regular_or_missing(path, exists, why))
        throw DbError("cannot read results database '" + path + "': " + why);
    if (!exists) return std::nullopt;
    sqlite3 *handle = nullptr;
    int rc = bring_up_to_date ? sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | kOpenFlags, nullptr)
                              : SQLITE_READONLY;
    if (rc != SQLITE_OK) {
        // A file we may only read is read as it is.
        sqlite3_close_v2(handle);
        handle = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY | kOpenFlags, nullptr);
    }
    SqliteStore db(handle, path);
    if (rc != SQLITE_OK) db.fail("read");
    SchemaVersion v;
    try {
        db.configure();
        v = db.read_version();
        db.version_ = v.version;
    } catch (const DbError &) {
        db.throw_if_damaged();
        db.fail("read");
    }
    if (v.min_writer > kResultsSchemaVersion) throw newer_version(path, v);
    if (db.version_ == 0) {
        Statement objects(db, "SELECT count(*) FROM sqlite_master");
        if (objects.step() && objects.integer(0) > 0)
            throw not_ours(path);
    }
    // An older file that may be written is brought up to date, so that the queries find their
    // indexes; one that may only be read is read as it is.
    if (bring_up_to_date && db.version_ > 0 && db.version_ < kResultsSchemaVersion &&
        !sqlite3_db_readonly(db.db_, "main"))
        db.migrate();
    return db;
}

void SqliteStore::throw_if_damaged(int code) const {
    if (code < 0) code = sqlite3_errcode(db_);
    if ((code & 0xff) != SQLITE_CORRUPT) return;  // not a database at all: refused at the open
    throw DbError("results database '" + path_ + "' is damaged (" + sqlite3_errstr(code) +
                      "; run kivhost db check --db '" + path_ + "')",
                  DbError::Kind::kDamaged);
}

void SqliteStore::exec(const char *sql, const char *doing) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(doing);
}

bool SqliteStore::append(const StoredRun &run) {
    try {
        exec("BEGIN IMMEDIATE", "write");
    } catch (const DbError &) {
        throw_if_damaged();
        throw;
    }
    try {
        long long before = 0;
        {
            Statement last(*this, "SELECT coalesce(max(id), 0) FROM runs");
            if (last.step()) before = last.integer(0);
        }
        bool added = append_rows(run) > before;
        exec("COMMIT", "write");
        return added;
    } catch (const DbError &) {
        int code = sqlite3_errcode(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw_if_damaged(code);
        throw;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The units of an alarm as one text: serials hold no comma.
static std::string joined_units(const std::vector<std::string> &units) {
    std::string text;
    for (const std::string &u : units) text += (text.empty() ? "" : ",") + u;
    return text;
}

void SqliteStore::append_alarm(const StoredAlarm &a) {
    Statement insert(*this,
                     "INSERT INTO alarms (raised_at, station, line, item, units, cleared_by, cleared_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.bind(1, a.raised_at)
        .bind_text_or_null(2, a.station)
        .bind_text_or_null(3, a.line)
        .bind(4, a.item)
        .bind(5, joined_units(a.units))
        .bind_text_or_null(6, a.cleared_by)
        .bind_text_or_null(7, a.cleared_at);
    insert.run();
}

long long SqliteStore::append_rows(const StoredRun &run) {
    {
        {
            Statement seen(*this, "SELECT id FROM runs WHERE uuid = ?1");
            seen.bind(1, run.uuid);
            if (seen.step()) return seen.integer(0);
        }
        Statement insert_run(*this, insert_sql(kRunsRelation).c_str());
        bind_columns(insert_run, kRunsRelation, run);
        insert_run.run();
        long long run_id = sqlite3_last_insert_rowid(db_);

        Statement insert_item(*this, insert_sql(kItemsRelation).c_str());
        Statement insert_measurement(*this, insert_sql(kMeasurementsRelation).c_str());
        Statement insert_stream(*this, insert_sql(kStreamFiguresRelation).c_str());
        for (const StoredItem &item : run.items) {
            insert_item.reset();
            insert_item.bind(1, run_id);
            bind_columns(insert_item, kItemsRelation, item);
            insert_item.run();
            long long item_id = sqlite3_last_insert_rowid(db_);
            for (const StoredMeasurement &m : item.measurements) {
                insert_measurement.reset();
                insert_measurement.bind(1, item_id);
                bind_columns(insert_measurement, kMeasurementsRelation, m);
                insert_measurement.run();
            }
            if (item.stream) {
                insert_stream.reset();
                insert_stream.bind(1, item_id);
                bind_columns(insert_stream, kStreamFiguresRelation, *item.stream);
                insert_stream.run();
            }
        }
        return run_id;
    }
}

std::optional<StoredRun> SqliteStore::read_run(long long id) {
    // A file read as it is (an older schema, say schema 1 without the runs' ids) may lack a
    // column: it reads as NULL.
    Statement q(*this, ("SELECT " + present_columns(*this, kRunsRelation) + " FROM runs WHERE id = ?1").c_str());
    q.bind(1, id);
    if (!q.step()) return std::nullopt;
    StoredRun r;
    read_columns(kRunsRelation, q, 0, r);
    Statement items(*this, ("SELECT id, " + present_columns(*this, kItemsRelation) +
                            " FROM items WHERE run_id = ?1 ORDER BY id").c_str());
    Statement measurements(*this, ("SELECT " + present_columns(*this, kMeasurementsRelation) +
                                   " FROM measurements WHERE item_id = ?1 ORDER BY id").c_str());
    Statement stream(*this, ("SELECT " + present_columns(*this, kStreamFiguresRelation) +
                             " FROM stream_figures WHERE item_id = ?1").c_str());
    items.bind(1, id);
    while (items.step()) {
        StoredItem it;
        long long item_id = items.integer(0);
        read_columns(kItemsRelation, items, 1, it);
        measurements.reset();
        measurements.bind(1, item_id);
        while (measurements.step()) {
            StoredMeasurement m;
            read_columns(kMeasurementsRelation, measurements, 0, m);
            it.measurements.push_back(std::move(m));
        }
        stream.reset();
        stream.bind(1, item_id);
        if (stream.step()) {
            StoredStream st;
            read_columns(kStreamFiguresRelation, stream, 0, st);
            it.stream = st;
        }
        r.items.push_back(std::move(it));
    }
    if (r.uuid.empty()) r.uuid = derived_run_uuid(r, id);
    return r;
}

void SqliteStore::remove_run(long long id) {
    // Foreign keys cascade to the items, their measurements and stream figures.
    Statement remove(*this, "DELETE FROM runs WHERE id = ?1");
    remove.bind(1, id);
    remove.run();
}

namespace {

// The WHERE clause of the runs a query reads: ?1 the plan, ?2 the earliest start, ?3 the
// station, ?4 the line, ?5 the start it is before (NULL: any).
constexpr const char *kRunFilter =
    "(?1 IS NULL OR r.plan_name = ?1) AND r.started_at >= ?2 AND (?3 IS NULL OR r.station = ?3) AND "
    "(?4 IS NULL OR r.line = ?4) AND (?5 IS NULL OR r.started_at < ?5)";
// The same without the earliest start (?2 is still bound): the scope of a unit's history.
constexpr const char *kScopeFilter =
    "(?1 IS NULL OR r.plan_name = ?1) AND (?3 IS NULL OR r.station = ?3) AND "
    "(?4 IS NULL OR r.line = ?4) AND (?5 IS NULL OR r.started_at < ?5)";

void bind_filter(Statement &s, const RunFilter &filter) {
    s.bind_text_or_null(1, filter.plan).bind(2, filter.since).bind_text_or_null(3, filter.station).bind_text_or_null(4, filter.line);
    s.bind_text_or_null(5, filter.until);
}

// The items `i` of the runs `r` a filter chooses: with a window, read through the window's runs
// (and the items' index by run) rather than through every item.
std::string items_of_runs(const RunFilter &filter) {
    return filter.since.empty() ? "items i JOIN runs r ON r.id = i.run_id" : "runs r CROSS JOIN items i ON r.id = i.run_id";
}

constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kPassBit = 0x80000000u;

// The series of one item of one plan, by measurement name.
struct SeriesGroup {
    uint32_t plan = 0;
    std::string name;
    std::vector<std::pair<std::string, size_t>> series;  // measurement name, index in `all`
};

struct SeriesState {
    MeasurementSeries s;
    std::vector<double> values;
    uint32_t latest_rank = 0;
    bool seen = false;
    Limits first_limits;
};

}  // namespace

History SqliteStore::history(const HistoryQuery &query) {
    // The runs chosen, in id order, with their place in time (rank) and their unit.
    std::vector<RunRow> runs;
    std::vector<std::string> plans;
    std::vector<uint32_t> units_of_plan;
    {
        std::map<std::string, uint32_t, std::less<>> plan_index;
        std::string sql = std::string("SELECT r.id, r.plan_name, r.started_at, r.serial, r.interrupted FROM runs r WHERE ") +
                          kRunFilter + " ORDER BY r.id";
        Statement q(*this, sql.c_str());
        bind_filter(q, query.filter);
        std::vector<std::string> started;
        std::vector<std::unordered_map<std::string, uint32_t>> serials;
        while (q.step()) {
            const char *plan = q.c_text(1);
            auto found = plan_index.find(std::string_view(plan));
            uint32_t p;
            if (found == plan_index.end()) {
                p = static_cast<uint32_t>(plans.size());
                plans.emplace_back(plan);
                plan_index.emplace(plans.back(), p);
                units_of_plan.push_back(0);
                serials.emplace_back();
            } else {
                p = found->second;
            }
            // A run without a serial is a unit of its own.
            uint32_t unit;
            const char *serial = q.c_text(3);
            if (serial[0] == '\0') {
                unit = units_of_plan[p]++;
            } else {
                auto [it, added] = serials[p].try_emplace(serial, units_of_plan[p]);
                if (added) ++units_of_plan[p];
                unit = it->second;
            }
            runs.push_back({q.integer(0), p, unit, 0, q.integer(4) != 0});
            started.emplace_back(q.c_text(2));
        }
        std::vector<uint32_t> order(runs.size());
        for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            int c = started[a].compare(started[b]);
            return c != 0 ? c < 0 : runs[a].id < runs[b].id;
        });
        for (uint32_t k = 0; k < order.size(); ++k) runs[order[k]].rank = k;
    }
    History out;
    if (runs.empty()) return out;
    long long first_item = 0;
    {
        // SQLite finds this minimum by reading the items in id order up to the first of those
        // runs: from the start of the file. A window's runs are near its end, so their items
        // are found through the index by run instead (+id keeps SQLite from the id order).
        Statement q(*this, query.filter.since.empty() ? "SELECT min(id) FROM items WHERE run_id >= ?1"
                                                      : "SELECT min(+id) FROM items WHERE run_id >= ?1");
        q.bind(1, runs.front().id);
        if (q.step()) first_item = q.integer(0);
    }

    // The items are read on a connection and a thread of their own, side by side with the
    // measurements here: each item's yield is counted there, and what the series need of it
    // comes here in batches. Both read in id order; both began after the runs were read, so
    // they see every item of the chosen runs.
    std::optional<SqliteStore> items_db = open_for_reading(path_);
    if (!items_db) throw DbError("cannot read results database '" + path_ + "': it is gone");
    ItemFeed feed;
    std::vector<YieldGroup> yield_groups;
    std::thread reader([&] {
        try {
            read_items(*items_db, query, runs, plans, units_of_plan, first_item, feed, yield_groups);
        } catch (...) {
            feed.fail(std::current_exception());
        }
    });
    struct JoinReader {
        std::thread &t;
        ItemFeed &feed;
        ~JoinReader() {
            feed.stop();
            if (t.joinable()) t.join();
        }
    } join_reader{reader, feed};

    std::vector<SeriesGroup> groups;
    std::vector<std::string> subcmds;
    std::vector<SeriesState> all;
    size_t series_seen = 0;
    std::optional<Statement> measurements;
    bool more = false;
    long long measurement_item = 0;
    auto next_measurement = [&] {
        more = measurements->step();
        if (more) measurement_item = measurements->integer(0);
    };
    if (query.series) {
        measurements.emplace(*this, "SELECT item_id, name, value, low, high, low_missing, high_missing, unit, inside "
                                    "FROM measurements WHERE attempt IS NULL AND item_id >= ?1 ORDER BY item_id, id");
        measurements->bind(1, first_item);
        next_measurement();
    }
    ItemBatch batch;
    size_t at = 0;
    for (;;) {
        if (at == batch.items.size()) {
            if (!feed.take(batch)) break;
            at = 0;
            for (auto &[g, plan, name] : batch.new_groups) {
                if (groups.size() <= g) groups.resize(g + 1);
                groups[g].plan = plan;
                groups[g].name = std::move(name);
            }
            for (auto &[s, text] : batch.new_subcmds) {
                if (subcmds.size() <= s) subcmds.resize(s + 1);
                subcmds[s] = std::move(text);
            }
            continue;
        }
        const ItemInfo &item = batch.items[at++];
        if (!query.series) continue;
        while (more && measurement_item < item.id) next_measurement();
        for (; more && measurement_item == item.id; next_measurement()) {
            if (!item.in_series) continue;
            Statement &m = *measurements;
            SeriesGroup &group = groups[item.group];
            const char *mname = m.c_text(1);
            size_t k = SIZE_MAX;
            for (const auto &[n, index] : group.series)
                if (n == mname) {
                    k = index;
                    break;
                }
            if (k == SIZE_MAX) {
                k = all.size();
                group.series.emplace_back(mname, k);
                all.emplace_back();
                SeriesState &st = all.back();
                st.s.plan = plans[group.plan];
                st.s.item = group.name;
                st.s.name = mname;
                st.s.first_seen = series_seen++;
                st.values.reserve(runs.size());
            }
            SeriesState &st = all[k];
            std::optional<double> value = m.optional_real(2);
            if (value) {
                st.s.spread.add(*value);
                st.values.push_back(*value);
                if (m.integer(8) == 0) ++st.s.outside;
            } else {
                ++st.s.non_finite;
            }
            Limits limits;
            if (m.integer(5) == 0) limits.low = m.optional_real(3);
            if (m.integer(6) == 0) limits.high = m.optional_real(4);
            if (!st.seen) {
                st.first_limits = limits;
            } else if (limits.low != st.first_limits.low || limits.high != st.first_limits.high) {
                st.s.limits_changed = true;
            }
            if (!st.seen || item.rank >= st.latest_rank) {
                st.seen = true;
                st.latest_rank = item.rank;
                st.s.limits = limits;
                st.s.unit = m.c_text(7);
                st.s.subcmd = subcmds[item.subcmd];
                st.s.position = item.position;
            }
        }
    }
    feed.rethrow();
    reader.join();
    if (query.yields) {
        for (YieldGroup &g : yield_groups) {
            for (size_t u = 0; u < g.first.size(); ++u) {
                if (g.first[u] == kUnseen) continue;
                ++g.yield.units;
                g.yield.first_passed += (g.first[u] & kPassBit) != 0;
                g.yield.last_passed += (g.last[u] & kPassBit) != 0;
            }
            std::vector<uint32_t>().swap(g.first);
            std::vector<uint32_t>().swap(g.last);
            out.yields.push_back(std::move(g.yield));
        }
    }
    for (SeriesState &st : all) {
        finish_series(st.s, st.values, query);
        std::vector<double>().swap(st.values);
        out.series.push_back(std::move(st.s));
    }
    sort_history(out);
    return out;
}

void SqliteStore::read_items(SqliteStore &db, const HistoryQuery &query, const std::vector<RunRow> &runs,
                             const std::vector<std::string> &plans, const std::vector<uint32_t> &units_of_plan,
                             long long first_item, ItemFeed &feed, std::vector<YieldGroup> &groups) {
    std::vector<std::map<std::string, uint32_t, std::less<>>> groups_of_plan(plans.size());
    std::map<std::string, uint32_t, std::less<>> subcmds;
    Statement items(db, "SELECT id, run_id, name, position, subcmd, verdict, expect FROM items WHERE id >= ?1 ORDER BY id");
    items.bind(1, first_item);
    ItemBatch batch;
    size_t at = 0;  // the run of the last item, in `runs`
    while (items.step()) {
        long long item_id = items.integer(0), run_id = items.integer(1);
        if (runs[at].id != run_id) {
            auto found = std::lower_bound(runs.begin(), runs.end(), run_id,
                                          [](const RunRow &r, long long id) { return r.id < id; });
            if (found == runs.end() || found->id != run_id) continue;  // a run not chosen
            at = static_cast<size_t>(found - runs.begin());
        }
        const RunRow &run = runs[at];
        const char *name = items.c_text(2);
        auto &by_name = groups_of_plan[run.plan];
        auto found = by_name.find(std::string_view(name));
        uint32_t g;
        if (found == by_name.end()) {
            g = static_cast<uint32_t>(groups.size());
            by_name.emplace(name, g);
            groups.emplace_back();
            groups[g].yield.plan = plans[run.plan];
            groups[g].yield.item = name;
            if (query.yields) {
                groups[g].first.assign(units_of_plan[run.plan], kUnseen);
                groups[g].last.assign(units_of_plan[run.plan], kUnseen);
            }
            batch.new_groups.emplace_back(g, run.plan, name);
        } else {
            g = found->second;
        }
        YieldGroup &group = groups[g];
        int position = static_cast<int>(items.integer(3));
        if (run.rank >= group.latest_rank) {
            group.latest_rank = run.rank;
            group.yield.position = position;
        }
        const char *verdict = items.c_text(5);
        // An interrupted run's finished items count, a failure above all; only the item cut short
        // and those not reached are left out (a unit's next run that reached them stands in).
        bool counted = std::strcmp(verdict, "NOT RUN") != 0 && std::strcmp(verdict, "INTERRUPTED") != 0;
        bool passed = std::strcmp(verdict, "PASS") == 0;
        if (query.yields) {
            if (!counted) {
                ++group.yield.left_out;
            } else {
                ++group.yield.runs;
                uint32_t mark = run.rank | (passed ? kPassBit : 0);
                uint32_t &first = group.first[run.unit], &last = group.last[run.unit];
                if (first == kUnseen || run.rank < (first & ~kPassBit)) first = mark;
                if (last == kUnseen || run.rank >= (last & ~kPassBit)) last = mark;
            }
        }
        if (!query.series) continue;
        bool in_series = !run.interrupted &&
                         (query.passed_only ? passed && std::strcmp(items.c_text(6), "pass") == 0
                                            : passed || std::strcmp(verdict, "FAIL") == 0 || std::strcmp(verdict, "ERROR") == 0);
        const char *subcmd = items.c_text(4);
        auto known = subcmds.find(std::string_view(subcmd));
        uint32_t s;
        if (known == subcmds.end()) {
            s = static_cast<uint32_t>(subcmds.size());
            subcmds.emplace(subcmd, s);
            batch.new_subcmds.emplace_back(s, subcmd);
        } else {
            s = known->second;
        }
        batch.items.push_back({item_id, g, run.rank, position, s, in_series});
        if (batch.items.size() >= ItemFeed::kBatch) {
            if (!feed.give(std::move(batch))) return;
            batch = ItemBatch();
        }
    }
    feed.give(std::move(batch));
    feed.finish();
}

bool ItemFeed::give(ItemBatch batch) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopped_ || batches_.size() < 8; });
    if (stopped_) return false;
    batches_.push_back(std::move(batch));
    changed_.notify_all();
    return true;
}

bool ItemFeed::take(ItemBatch &batch) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopped_ || finished_ || !batches_.empty(); });
    if (batches_.empty()) return false;
    batch = std::move(batches_.front());
    batches_.pop_front();
    changed_.notify_all();
    return true;
}

void ItemFeed::finish() {
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
    changed_.notify_all();
}

void ItemFeed::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    changed_.notify_all();
}

void ItemFeed::fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> hold(lock_);
    error_ = error;
    finished_ = true;
    changed_.notify_all();
}

void ItemFeed::rethrow() {
    std::lock_guard<std::mutex> hold(lock_);
    if (error_) std::rethrow_exception(error_);
}

std::vector<std::string> SqliteStore::plan_names() {
    Statement q(*this, "SELECT DISTINCT plan_name FROM runs ORDER BY plan_name");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
}

std::vector<SeenItem> SqliteStore::board_items(const RunFilter &filter, const std::string &plan) {
    RunFilter only = filter;
    only.plan = plan;
    std::string sql = "SELECT i.name, i.subcmd, i.params, i.expect, i.timeout_s, i.position, coalesce(r.plan_path, '') "
                      "FROM " + items_of_runs(filter) + " WHERE i.subcmd = 'pcba' AND " + kRunFilter + " ORDER BY r.started_at, r.id, i.position";
    Statement q(*this, sql.c_str());
    bind_filter(q, only);
    std::map<std::string, SeenItem> latest;
    while (q.step())
        latest[q.text(0)] =
            SeenItem{q.text(0), q.text(1), q.text(3), q.text(2), q.optional_real(4), q.integer(5), q.text(6)};
    std::vector<SeenItem> out;
    for (auto &[name, item] : latest) out.push_back(std::move(item));
    std::sort(out.begin(), out.end(), [](const SeenItem &a, const SeenItem &b) { return a.position < b.position; });
    return out;
}

namespace {

// A unit's runs in the scope of a filter, each with its place in the unit's history: n = 1 its
// first, back = 1 its last. The index on (serial, started_at) gives them in order. With a
// window (`since`), only the units with a run in it: a unit whose first run is in the window
// is one of them, and the rest of the history is not read.
std::string unit_runs_sql(const RunFilter &filter) {
    std::string units_in_window;
    if (!filter.since.empty())
        units_in_window = " AND r.serial IN (SELECT w.serial FROM runs w WHERE " + in_alias(kRunFilter, "w") + ")";
    return std::string("SELECT r.id, r.serial, r.started_at, coalesce(r.station, '') AS station, CASE WHEN ") +
           kRunPassedSql + " THEN 1 ELSE 0 END AS ok, "
           "row_number() OVER (PARTITION BY r.serial ORDER BY r.started_at, r.id) AS n, "
           "row_number() OVER (PARTITION BY r.serial ORDER BY r.started_at DESC, r.id DESC) AS back "
           "FROM runs r WHERE " + kUnitRunSql + " AND " + kScopeFilter + units_in_window;
}

// The columns of a RunBrief, of run `r`.
constexpr const char *kBriefColumns =
    "r.started_at, coalesce(r.station, ''), coalesce(r.line, ''), r.plan_name, r.outcome";

RunBrief brief_of(const Statement &q, int at) {
    RunBrief b;
    b.started_at = q.text(at);
    b.station = q.text(at + 1);
    b.line = q.text(at + 2);
    b.plan = q.text(at + 3);
    b.outcome = q.text(at + 4);
    b.passed = q.integer(at + 5) != 0;
    b.failure = q.text(at + 6);
    return b;
}

std::string brief_select() {
    return std::string(kBriefColumns) + ", CASE WHEN " + kRunPassedSql + " THEN 1 ELSE 0 END, " + kFirstFailureSql;
}

}  // namespace

UnitYield SqliteStore::unit_yield(const RunFilter &filter) {
    UnitYield y;
    // Each unit's first and last run in one row (a join of the two would find each unit's last
    // run by a scan of all of them).
    std::string sql = "WITH u AS (" + unit_runs_sql(filter) +
                      "), f AS (SELECT max(CASE WHEN n = 1 THEN started_at END) AS first_at, "
                      "max(CASE WHEN n = 1 THEN ok END) AS first_ok, max(CASE WHEN back = 1 THEN ok END) AS last_ok "
                      "FROM u GROUP BY serial) SELECT count(*), coalesce(sum(first_ok), 0), coalesce(sum(last_ok), 0) "
                      "FROM f WHERE first_at >= ?2";
    Statement q(*this, sql.c_str());
    bind_filter(q, filter);
    if (q.step()) {
        y.units = static_cast<size_t>(q.integer(0));
        y.first_passed = static_cast<size_t>(q.integer(1));
        y.finally_passed = static_cast<size_t>(q.integer(2));
    }
    std::string runs_sql = std::string("SELECT coalesce(sum(CASE WHEN ") + kUnitRunSql +
                           " THEN 1 ELSE 0 END), 0), coalesce(sum(CASE WHEN " + kBenchRunSql +
                           " THEN 1 ELSE 0 END), 0) FROM runs r WHERE " + kRunFilter;
    Statement runs(*this, runs_sql.c_str());
    bind_filter(runs, filter);
    if (runs.step()) {
        y.runs = static_cast<size_t>(runs.integer(0));
        y.bench_runs = static_cast<size_t>(runs.integer(1));
    }
    return y;
}

UnitLookup SqliteStore::look_up_unit(const std::string &serial, const std::string &station) {
    std::string sql = unit_lookup_sql(brief_select(), "?1", "?2");
    Statement q(*this, sql.c_str());
    q.bind(1, serial).bind_text_or_null(2, station);
    UnitLookup out;
    while (q.step()) {
        switch (q.integer(0)) {
            case 0: out.runs = static_cast<size_t>(q.integer(1)); break;
            case 1: out.first = brief_of(q, 2); break;
            case 2: out.last = brief_of(q, 2); break;
            default: out.last_at_station = brief_of(q, 2); break;
        }
    }
    return out;
}

UnitHistory SqliteStore::unit_history(const std::string &serial, size_t newest) {
    UnitHistory out;
    {
        Statement count(*this, "SELECT count(*) FROM runs r WHERE r.serial = ?1");
        count.bind(1, serial);
        if (count.step()) out.total = static_cast<size_t>(count.integer(0));
    }
    std::string chosen = "SELECT r.id FROM runs r WHERE r.serial = ?1 ORDER BY r.started_at DESC, r.id DESC LIMIT ?2";
    // A file older than the report's column, that may only be read, is read as it is.
    const char *report = version_ >= 3 ? "coalesce(r.report_path, '')" : "''";
    std::string sql = "SELECT r.id, " + brief_select() + ", " + report + " FROM runs r WHERE r.id IN (" +
                      chosen + ") ORDER BY r.started_at DESC, r.id DESC";
    Statement q(*this, sql.c_str());
    q.bind(1, serial).bind(2, static_cast<long long>(newest));
    std::map<long long, size_t> at;
    while (q.step()) {
        UnitRun run;
        run.run = brief_of(q, 1);
        run.report_path = q.text(8);
        at[q.integer(0)] = out.runs.size();
        out.runs.push_back(std::move(run));
    }
    std::string items_sql = "SELECT i.run_id, i.name, i.verdict, coalesce(i.message, '') FROM items i WHERE i.run_id IN (" +
                            chosen + ") AND i.verdict IN ('FAIL', 'ERROR', 'INTERRUPTED') ORDER BY i.run_id, i.position";
    Statement items(*this, items_sql.c_str());
    items.bind(1, serial).bind(2, static_cast<long long>(newest));
    while (items.step()) {
        auto found = at.find(items.integer(0));
        if (found != at.end()) out.runs[found->second].failed.push_back({items.text(1), items.text(2), items.text(3)});
    }
    if (version_ >= 5) {
        Statement alarms(*this, "SELECT raised_at, coalesce(station, ''), item, units, coalesce(cleared_by, ''), "
                                "coalesce(cleared_at, '') FROM alarms WHERE instr(',' || units || ',', ',' || ?1 || ',') > 0 "
                                "ORDER BY raised_at DESC, id DESC LIMIT ?2");
        alarms.bind(1, serial).bind(2, static_cast<long long>(newest));
        while (alarms.step())
            out.alarms.push_back({alarms.text(0), alarms.text(1), alarms.text(2), alarms.text(3), alarms.text(4),
                                  alarms.text(5)});
    }
    return out;
}

FailureRanking SqliteStore::failure_reasons(const RunFilter &filter, size_t top) {
    // One reason per failed item run: the first of its reported values outside its limits, else
    // its message.
    std::string sql = std::string(R"sql(
WITH f AS (
  SELECT r.plan_name AS plan, i.name AS item,
    (SELECT m.name FROM measurements m WHERE m.item_id = i.id AND m.attempt IS NULL AND m.inside = 0
     ORDER BY m.id LIMIT 1) AS measurement, coalesce(i.message, i.verdict) AS message
  FROM )sql") + items_of_runs(filter) + R"sql(
  WHERE i.verdict IN ('FAIL', 'ERROR') AND )sql" + kRunFilter + R"sql()
SELECT plan, item, coalesce(measurement, ''), CASE WHEN measurement IS NULL THEN message ELSE '' END AS why, count(*),
  sum(count(*)) OVER ()
FROM f GROUP BY 1, 2, 3, 4 ORDER BY 5 DESC, 1, 2, 3, 4 LIMIT ?6)sql";
    Statement q(*this, sql.c_str());
    bind_filter(q, filter);
    q.bind(6, static_cast<long long>(top));
    FailureRanking out;
    while (q.step()) {
        out.reasons.push_back({q.text(0), q.text(1), q.text(2), q.text(3), static_cast<size_t>(q.integer(4))});
        out.total = static_cast<size_t>(q.integer(5));
    }
    return out;
}

FailingUnits SqliteStore::failing_units(const RunFilter &filter, size_t most) {
    std::string sql = std::string(R"sql(
WITH f AS (
  SELECT r.id, r.serial,
    row_number() OVER (PARTITION BY r.serial ORDER BY r.started_at DESC, r.id DESC) AS back,
    count(*) OVER (PARTITION BY r.serial) AS fails
  FROM runs r WHERE )sql") + kUnitRunSql + " AND NOT " + kRunPassedSql + " AND " + kRunFilter + R"sql()
SELECT f.serial, f.fails, count(*) OVER (), )sql" + brief_select() + R"sql(,
  (SELECT CASE WHEN )sql" + kRunPassedSql + R"sql( THEN 1 ELSE 0 END FROM runs r WHERE r.serial = f.serial AND )sql" +
                      kUnitRunSql + R"sql( ORDER BY r.started_at DESC, r.id DESC LIMIT 1)
FROM f JOIN runs r ON r.id = f.id WHERE f.back = 1 ORDER BY r.started_at DESC, r.id DESC LIMIT ?6)sql";
    Statement q(*this, sql.c_str());
    bind_filter(q, filter);
    q.bind(6, static_cast<long long>(most));
    FailingUnits out;
    while (q.step()) {
        FailingUnit u;
        u.serial = q.text(0);
        u.failed_runs = static_cast<size_t>(q.integer(1));
        out.total = static_cast<size_t>(q.integer(2));
        u.last_failure = brief_of(q, 3);
        u.now_passes = q.integer(10) != 0;
        out.units.push_back(std::move(u));
    }
    return out;
}

LineAlarms SqliteStore::line_alarms(const RunFilter &filter, size_t most) {
    LineAlarms out;
    if (version_ < 5) return out;
    // ?1 (the plan) is bound and unused: an alarm belongs to no plan.
    Statement q(*this, "SELECT raised_at, coalesce(station, ''), item, units, coalesce(cleared_by, ''), "
                       "coalesce(cleared_at, ''), count(*) OVER () FROM alarms WHERE raised_at >= ?2 AND "
                       "(?3 IS NULL OR station = ?3) AND (?4 IS NULL OR line = ?4) AND (?5 IS NULL OR raised_at < ?5) "
                       "AND (?1 IS NULL OR 1) ORDER BY raised_at DESC, id DESC LIMIT ?6");
    bind_filter(q, filter);
    q.bind(6, static_cast<long long>(most));
    while (q.step()) {
        out.alarms.push_back({q.text(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5)});
        out.total = static_cast<size_t>(q.integer(6));
    }
    return out;
}

std::vector<YieldCell> SqliteStore::yield_cells(const RunFilter &filter) {
    // The units by the station and hour of their first run; the runs by their own.
    std::string sql = "WITH u AS (" + unit_runs_sql(filter) + R"sql()
SELECT station, substr(started_at, 1, 13), count(*), sum(ok), 0, 0 FROM u WHERE n = 1 AND started_at >= ?2 GROUP BY 1, 2
UNION ALL
SELECT coalesce(r.station, ''), substr(r.started_at, 1, 13), 0, 0, count(*), sum(CASE WHEN )sql" + kRunPassedSql +
                      " THEN 1 ELSE 0 END) FROM runs r WHERE " + kUnitRunSql + " AND " + kRunFilter + " GROUP BY 1, 2";
    Statement q(*this, sql.c_str());
    bind_filter(q, filter);
    YieldCells cells;
    while (q.step())
        cells.add(q.text(0), q.text(1), static_cast<size_t>(q.integer(2)), static_cast<size_t>(q.integer(3)),
                  static_cast<size_t>(q.integer(4)), static_cast<size_t>(q.integer(5)));
    return cells.cells();
}


Statement::Statement(const SqliteStore &db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw DbError("cannot read results database '" + db.path() + "': " + sqlite3_errmsg(db.handle()));
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

namespace {
void check_bind(const SqliteStore &db, int rc) {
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

Statement &Statement::bind(int index, std::optional<long long> value) {
    return value ? bind(index, *value) : bind_null(index);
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

const char *Statement::c_text(int column) const {
    const unsigned char *t = sqlite3_column_text(stmt_, column);
    return t ? reinterpret_cast<const char *>(t) : "";
}

std::optional<long long> Statement::optional_integer(int column) const {
    if (is_null(column)) return std::nullopt;
    return integer(column);
}

std::optional<double> Statement::optional_real(int column) const {
    if (is_null(column)) return std::nullopt;
    return real(column);
}

}  // namespace kivhost
