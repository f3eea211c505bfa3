// The results database on PostgreSQL.
#include "results/results_pg.h"

#include <libpq-fe.h>
#include <pqxx/pqxx>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <sys/socket.h>

#include "common/own_thread.h"

#include "results/stored_columns.h"

namespace kivhost {

namespace {

// Version 1: the tables of the SQLite file's version 1, with the server's types.
const char kPgSchemaV1[] = R"sql(
CREATE TABLE runs (
  id bigserial PRIMARY KEY,
  plan_name text NOT NULL, plan_path text, plan_sha256 text,
  started_at timestamptz NOT NULL, ended_at timestamptz NOT NULL, duration_s double precision NOT NULL,
  finished boolean NOT NULL,
  interrupted boolean NOT NULL, stop_signal integer NOT NULL DEFAULT 0,
  outcome text NOT NULL,
  total integer NOT NULL, passed integer NOT NULL, failed integer NOT NULL,
  errors integer NOT NULL, not_run integer NOT NULL, interrupted_items integer NOT NULL,
  serial text, station text, line text, operator text, hostname text,
  kivhost_version text, module_path text, module_size bigint, module_sha256 text,
  descriptor_name text, descriptor_version integer,
  device_name text, device_sha256 text,
  seed bigint
);
CREATE TABLE items (
  id bigserial PRIMARY KEY,
  run_id bigint NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  position integer NOT NULL,
  name text NOT NULL, subcmd text NOT NULL,
  params text NOT NULL,
  verdict text NOT NULL,
  status integer,
  duration_s double precision NOT NULL,
  message text,
  expect text NOT NULL DEFAULT 'pass',
  timeout_s double precision
);
CREATE TABLE measurements (
  id bigserial PRIMARY KEY,
  item_id bigint NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  attempt integer,
  name text NOT NULL,
  value double precision, value_text text,
  low double precision, high double precision, low_missing boolean NOT NULL, high_missing boolean NOT NULL,
  unit text NOT NULL, inside boolean NOT NULL
);
CREATE TABLE stream_figures (
  item_id bigint PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  readings bigint NOT NULL, duration_s double precision, rate_hz double precision, max_gap_ms double precision,
  non_finite bigint NOT NULL, stuck boolean NOT NULL,
  axes text NOT NULL
);
CREATE INDEX items_run ON items(run_id);
CREATE INDEX measurements_item ON measurements(item_id);
CREATE INDEX runs_plan_started ON runs(plan_name, started_at);
)sql";

// Version 2: the run's UUID (older runs are given one), the index of the reported values,
// the views for dashboards and a role that may only read.
const char kPgSchemaV2[] = R"sql(
ALTER TABLE runs ADD COLUMN uuid uuid;
UPDATE runs SET uuid = gen_random_uuid();
ALTER TABLE runs ALTER COLUMN uuid SET NOT NULL;
CREATE UNIQUE INDEX runs_uuid ON runs(uuid);
CREATE INDEX measurements_reported ON measurements(item_id)
  INCLUDE (name, value, low, high, low_missing, high_missing, unit, inside) WHERE attempt IS NULL;
CREATE VIEW item_yield_per_day AS
SELECT (r.started_at AT TIME ZONE 'UTC')::date AS day, r.plan_name, i.name AS item, r.station, r.line,
  count(*) AS runs, count(*) FILTER (WHERE i.verdict = 'PASS') AS passed,
  count(*) FILTER (WHERE i.verdict = 'PASS')::double precision / count(*) AS yield
FROM items i JOIN runs r ON r.id = i.run_id
WHERE NOT r.interrupted
GROUP BY 1, 2, 3, 4, 5;
CREATE VIEW latest_limits AS
SELECT DISTINCT ON (r.plan_name, i.name, m.name) r.plan_name, i.name AS item, m.name AS measurement,
  CASE WHEN m.low_missing THEN NULL ELSE m.low END AS low,
  CASE WHEN m.high_missing THEN NULL ELSE m.high END AS high, m.unit, r.started_at AS run_started_at
FROM measurements m JOIN items i ON i.id = m.item_id JOIN runs r ON r.id = i.run_id
WHERE m.attempt IS NULL
ORDER BY r.plan_name, i.name, m.name, r.started_at DESC, r.id DESC;
CREATE VIEW measurement_values AS
SELECT r.started_at, r.plan_name, r.station, r.line, r.serial, i.name AS item, i.verdict,
  m.name AS measurement, m.value, m.value_text, m.low, m.high, m.unit, m.inside
FROM measurements m JOIN items i ON i.id = m.item_id JOIN runs r ON r.id = i.run_id
WHERE m.attempt IS NULL AND NOT r.interrupted;
DO $$
BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kivhost_reader') THEN
    BEGIN
      CREATE ROLE kivhost_reader NOLOGIN;
    -- Two databases of a cluster migrated at once: the other one's role is there now.
    EXCEPTION WHEN insufficient_privilege OR duplicate_object OR unique_violation THEN
      NULL;
    END;
  END IF;
  IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'kivhost_reader') THEN
    EXECUTE format('GRANT USAGE ON SCHEMA %I TO kivhost_reader', current_schema());
    GRANT SELECT ON runs, items, measurements, stream_figures, schema_version,
      item_yield_per_day, latest_limits, measurement_values TO kivhost_reader;
  END IF;
END
$$;
)sql";

// The same steps as the SQLite file's, with the same rule (results_db.cpp, kMigrations): a
// step only adds, and says the oldest version whose writes keep the database right after it.
struct PgMigration {
    int to;
    int min_writer;
    const char *sql;
};
// Version 3: the report file a run wrote, and the index of a unit's runs by serial and start.
const char kPgSchemaV3[] = R"sql(
ALTER TABLE runs ADD COLUMN report_path text;
CREATE INDEX runs_serial_started ON runs(serial, started_at);
)sql";

// Version 4: the schema's version and the oldest version that may still write it. A kivhost of
// schema 2 reads `max(version) FROM schema_version` and refuses above its own: schema_version
// becomes a view of the oldest writer's version, so that it keeps writing while that is 2.
const char kPgSchemaV4[] = R"sql(
CREATE TABLE schema_info (version integer NOT NULL, min_writer_version integer NOT NULL);
DROP TABLE schema_version;
CREATE VIEW schema_version AS SELECT min_writer_version AS version FROM schema_info;
DO $$
BEGIN
  IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'kivhost_reader') THEN
    GRANT SELECT ON schema_info, schema_version TO kivhost_reader;
  END IF;
END
$$;
)sql";

// Version 5: the line alarms of the stations, and who cleared each.
const char kPgSchemaV5[] = R"sql(
CREATE TABLE alarms (
  id bigserial PRIMARY KEY,
  raised_at timestamptz NOT NULL,
  station text, line text,
  item text NOT NULL,
  units text NOT NULL,
  cleared_by text, cleared_at timestamptz
);
CREATE INDEX alarms_raised ON alarms(raised_at);
DO $$
BEGIN
  IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'kivhost_reader') THEN
    GRANT SELECT ON alarms TO kivhost_reader;
  END IF;
END
$$;
)sql";

// Version 6: each station's state as it stands, read by `kivhost serve` (which LISTENs on
// kivhost_station_state, NOTIFYed at each write), and the indexes of the live page.
const char kPgSchemaV6[] = R"sql(
CREATE TABLE station_state (
  station text PRIMARY KEY,
  line text,
  state text NOT NULL,
  serial text, operator text,
  item text, item_index integer, items integer,
  unit_started_at timestamptz, item_started_at timestamptz,
  verdict text, alarm text,
  updated_at timestamptz NOT NULL
);
CREATE INDEX runs_station_started ON runs((coalesce(station, '')), started_at);
CREATE INDEX runs_started ON runs(started_at);
DO $$
BEGIN
  IF EXISTS (SELECT FROM pg_roles WHERE rolname = 'kivhost_reader') THEN
    GRANT SELECT ON station_state TO kivhost_reader;
  END IF;
END
$$;
)sql";

const PgMigration kPgMigrations[] = {
    {1, 1, kPgSchemaV1}, {2, 2, kPgSchemaV2}, {3, 2, kPgSchemaV3}, {4, 2, kPgSchemaV4}, {5, 2, kPgSchemaV5}, {6, 2, kPgSchemaV6}};
static_assert(sizeof kPgMigrations / sizeof kPgMigrations[0] == kPgSchemaVersion, "one step per version");

struct PgSchemaVersion {
    int version = 0, min_writer = 0;
};

// Whether the schema kivhost works in holds a table or view of that name. Read from pg_class
// with the statement's snapshot: to_regclass() may answer from a catalog cache that does not
// yet know what the station that held the migration lock before created.
bool relation_exists(pqxx::transaction_base &t, const char *name) {
    return t.exec_params("SELECT EXISTS (SELECT FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                         "WHERE n.nspname = current_schema() AND c.relname = $1)",
                         name)[0][0]
        .as<bool>();
}

// Before version 4 the one row of the table schema_version held the version itself.
PgSchemaVersion read_schema_version(pqxx::transaction_base &t) {
    if (relation_exists(t, "schema_info")) {
        pqxx::row row = t.exec("SELECT coalesce(max(version), 0), coalesce(max(min_writer_version), 0) FROM schema_info")[0];
        return {row[0].as<int>(), row[1].as<int>()};
    }
    if (!relation_exists(t, "schema_version")) return {};
    // Versions 1 to 3 may be written from version 2 on (1 by itself).
    int version = t.exec("SELECT coalesce(max(version), 0) FROM schema_version")[0][0].as<int>();
    return {version, version <= 3 ? std::min(version, 2) : version};
}

// Any number, so that two stations creating the schema at once do it one after the other.
constexpr long long kMigrationLock = 0x6b6976686f7374;  // "kivhost"

// The first line of a message, without its trailing white space.
std::string first_line(const std::string &text) {
    // Without a newline find() gives npos and substr() takes the whole text. "refused \nhint"
    // becomes "refused": cut at the newline, then the space dropped. The loop's cast to unsigned
    // char is needed because std::isspace is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// A plain search in which case matters, so connect_failure() has to look for "SSL" and "sslmode"
// separately.
bool has(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// What a failed connection means for the station: a server that may come back, or a setting
// that a person must fix.
DbError::Kind connect_failure(const std::string &message) {
    // One phrase anywhere in the message is enough. connect() passes the full text of the
    // exception, not its first line, because a phrase that decides may stand further down.
    if (has(message, "password") || has(message, "authentication") || has(message, "could not translate host name") ||
        has(message, "does not exist") || has(message, "no pg_hba.conf entry") || has(message, "invalid") ||
        has(message, "certificate") || has(message, "SSL") || has(message, "sslmode") ||
        has(message, "not permitted") || has(message, "permission denied"))
        return DbError::Kind::kRefused;
    // Whatever matches no phrase, such as a refused TCP connection or a timeout, counts as a
    // server that may come back.
    return DbError::Kind::kUnreachable;
}

// Parameters as texts: NULL when unset. Numbers are written so that the server reads back
// the very same double.
class Params {
  public:
    Params &text(const std::string &t) {
        values_.emplace_back(t);
        return *this;
    }
    Params &text_or_null(const std::string &t) {
        if (t.empty()) values_.emplace_back(std::nullopt);
        else values_.emplace_back(t);
        return *this;
    }
    Params &integer(long long v) { return text(std::to_string(v)); }
    Params &integer(std::optional<long long> v) {
        if (!v) values_.emplace_back(std::nullopt);
        else integer(*v);
        return *this;
    }
    Params &real(std::optional<double> v) {
        if (!v || !std::isfinite(*v)) {
            values_.emplace_back(std::nullopt);
            return *this;
        }
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", *v);
        return text(buffer);
    }
    Params &boolean(bool v) { return text(v ? "true" : "false"); }
    Params &null() {
        values_.emplace_back(std::nullopt);
        return *this;
    }
    Params &real(double v) { return real(std::optional<double>(v)); }
    // A row's columns in the relation's order.
    template <class Row>
    Params &row(const StoredRelation<Row> &relation, const Row &r) {
        put_columns(relation, r, *this);
        return *this;
    }
    size_t size() const { return values_.size(); }

    // The pointers borrow the strings in values_, which stay untouched for the length of the call;
    // an unset entry becomes a null pointer and so an SQL NULL. The number of values must equal
    // the highest $n in `sql`, or the server refuses the statement.
    pqxx::result exec(pqxx::transaction_base &t, const std::string &sql) const {
        std::vector<const char *> pointers;
        for (const auto &v : values_) pointers.push_back(v ? v->c_str() : nullptr);
        return t.exec_params(sql, pqxx::prepare::make_dynamic_params(pointers));
    }

  private:
    // One entry per parameter, $1 first; unset stands for NULL, which keeps it apart from an empty
    // text.
    std::vector<std::optional<std::string>> values_;
};

// "($1, $2, ...), (...)": `rows` rows of `columns` parameters.
std::string values_list(size_t rows, size_t columns) {
    // values_list(2, 3) gives "($1, $2, $3), ($4, $5, $6)": row r starts at r * columns + 1. Zero
    // rows give an empty string, which is no valid VALUES list, so callers must have at least one
    // row before they build a statement.
    std::string out;
    for (size_t r = 0; r < rows; ++r) {
        out += r ? ", (" : "(";
        for (size_t c = 1; c <= columns; ++c) out += (c > 1 ? ", $" : "$") + std::to_string(r * columns + c);
        out += ")";
    }
    return out;
}

// "INSERT INTO t (parent, a, b) VALUES ($1, $2, $3), ...": `rows` rows of a relation.
template <class Row>
std::string insert_sql(const StoredRelation<Row> &relation, size_t rows) {
    return std::string("INSERT INTO ") + relation.table + " (" + column_names(relation, true) + ") VALUES " +
           values_list(rows, insert_width(relation));
}

// A PostgreSQL array literal of texts or numbers.
std::string text_array(const std::vector<std::string> &texts) {
    // Each text is quoted, so that a comma, a brace, an empty text or the word NULL inside a name
    // stays plain text. Quotes and backslashes get a backslash before them: the two texts a"b and
    // c become {"a\"b","c"}.
    std::string out = "{";
    for (size_t k = 0; k < texts.size(); ++k) {
        if (k) out += ',';
        out += '"';
        for (char c : texts[k]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

// The counterpart for numbers, with the same 17 digits as Params::real(). Unset and non-finite
// values become an unquoted NULL, so positions are kept and the array still lines up with the
// others given to unnest().
std::string number_array(const std::vector<std::optional<double>> &values) {
    std::string out = "{";
    for (size_t k = 0; k < values.size(); ++k) {
        if (k) out += ',';
        if (!values[k] || !std::isfinite(*values[k])) {
            out += "NULL";
            continue;
        }
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, "%.17g", *values[k]);
        out += buffer;
    }
    return out + "}";
}

// Reads back an array of numbers as the server prints it: the braces are cut off and the rest
// split at commas, which is enough because numbers are not quoted. "{1.5,NULL}" gives 1.5 and NaN;
// "{}" gives an empty vector.
std::vector<double> parse_number_array(const std::string &text) {
    std::vector<double> out;
    std::string body = text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
    std::stringstream in(body);
    std::string part;
    while (std::getline(in, part, ','))
        out.push_back(part == "NULL" ? std::nan("") : std::strtod(part.c_str(), nullptr));
    return out;
}

std::optional<double> optional_real(const pqxx::field &f) {
    // The null test has to come first, since as<double>() throws on a null field.
    if (f.is_null()) return std::nullopt;
    return f.as<double>();
}

// The runs a query reads: $1 plan, $2 earliest start, $3 station, $4 line, $5 the start they
// are before (NULL: any). Each query's own parameters follow from $6.
constexpr const char *kPgRunFilter =
    "($1::text IS NULL OR r.plan_name = $1) AND ($2::timestamptz IS NULL OR r.started_at >= $2::timestamptz) AND "
    "($3::text IS NULL OR r.station = $3) AND ($4::text IS NULL OR r.line = $4) AND "
    "($5::timestamptz IS NULL OR r.started_at < $5::timestamptz)";
// The same without the earliest start ($2 is still given): the scope of a unit's history.
constexpr const char *kPgScopeFilter =
    "($1::text IS NULL OR r.plan_name = $1) AND ($2::timestamptz IS NULL OR true) AND "
    "($3::text IS NULL OR r.station = $3) AND ($4::text IS NULL OR r.line = $4) AND "
    "($5::timestamptz IS NULL OR r.started_at < $5::timestamptz)";

Params filter_params(const RunFilter &filter) {
    Params p;
    p.text_or_null(filter.plan).text_or_null(filter.since).text_or_null(filter.station).text_or_null(filter.line);
    p.text_or_null(filter.until);
    return p;
}

// The rows of the reported values a series holds (measurements m, items i, runs r).
std::string series_where(const HistoryQuery &query) {
    // Rows without an attempt number are the ones the index measurements_reported covers.
    // `passed_only` asks for more than the verdict: an item whose `expect` is something other than
    // 'pass' is left out too. Without it, items that were not run or were interrupted are still
    // excluded. The text must be used where m, i and r are the aliases.
    return std::string("m.attempt IS NULL AND NOT r.interrupted AND ") +
           (query.passed_only ? "i.verdict = 'PASS' AND i.expect = 'pass'" : "i.verdict IN ('PASS', 'FAIL', 'ERROR')") +
           " AND " + kPgRunFilter;
}

}  // namespace

namespace {

// The server's notices and warnings (a trigger's "WARNING:  run checked ...") on standard
// error as kivhost's own lines, each with its prefix. The server's word that it ends the
// connection is not one of them: kivhost's own line says the connection was lost, and what
// became of the run.
struct NoticesToStderr : pqxx::errorhandler {
    using pqxx::errorhandler::errorhandler;
    bool operator()(const char message[]) noexcept override {
        std::istringstream lines(message);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.find("terminating connection") == std::string::npos)
                std::fprintf(stderr, "kivhost: %s\n", line.c_str());
        return false;
    }
};

}  // namespace

// A stopped server (SIGSTOP, a hung host) still acknowledges TCP, so keepalives never fire and
// libpq waits for ever for its answer; a statement held behind a lock waits as long as the
// lock is held. The server's statement_timeout and lock_timeout bound most waits; this
// watchdog bounds the rest: at its deadline, or when a stop signal arrives while it is armed,
// it shuts the connection's socket down, and libpq's wait ends at once as a lost connection.
struct PgStore::Connection {
    explicit Connection(const std::string &conninfo)
        : c(conninfo), watchdog(start_own_thread([this] { watch(); })) {}
    ~Connection() {
        {
            std::lock_guard<std::mutex> lock(m);
            quit = true;
        }
        wake.notify_all();
        watchdog.join();
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    void arm(std::chrono::milliseconds bound) {
        std::lock_guard<std::mutex> lock(m);
        deadline = std::chrono::steady_clock::now() + bound;
        armed_bound = bound;
        signals_at_arm = stop_signals_seen();
        wake.notify_all();
    }
    void disarm() {
        std::lock_guard<std::mutex> lock(m);
        deadline.reset();
    }
    // Why the watchdog cut the connection, or empty.
    std::string cut_reason() {
        std::lock_guard<std::mutex> lock(m);
        return cut;
    }

    pqxx::connection c;
    NoticesToStderr notices{c};
    // The session's statement bound (0: none), which the watchdog's deadlines follow.
    std::chrono::milliseconds statement_bound{0};

  private:
    void watch() {
        std::unique_lock<std::mutex> lock(m);
        while (!quit) {
            if (deadline && cut.empty()) {
                if (std::chrono::steady_clock::now() >= *deadline) {
                    cut_socket(lock, "no answer from the server within " +
                                         std::to_string((armed_bound.count() + 999) / 1000) + " s");
                } else if (stop_signals_seen() > signals_at_arm) {
                    cut_socket(lock, "interrupted");
                }
            }
            // A stop signal is seen within a tenth of a second.
            wake.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    void cut_socket(std::unique_lock<std::mutex> &, const std::string &why) {
        cut = why;
        deadline.reset();
        int fd = c.sock();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }

    std::mutex m;
    std::condition_variable wake;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds armed_bound{0};
    int signals_at_arm = 0;
    bool quit = false;
    std::string cut;
    std::thread watchdog;
};

namespace {

// The watchdog armed for one operation on the server, disarmed however it ends.
class Watched {
  public:
    Watched(PgStore::Connection &c, std::chrono::milliseconds bound) : c_(c) { c_.arm(bound); }
    ~Watched() { c_.disarm(); }
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;

  private:
    PgStore::Connection &c_;
};

// The session's bounds unless the connection string (its options, or PGOPTIONS) sets them.
constexpr const char *kStatementTimeout = "20s";
constexpr const char *kLockTimeout = "10s";

// The watchdog's bound on an operation of a few statements: the server's own bounds fire
// first; this one only when the server gives no answer at all.
std::chrono::milliseconds watchdog_bound(std::chrono::milliseconds statement_bound,
                                         std::chrono::milliseconds at_least = std::chrono::milliseconds(0)) {
    std::chrono::milliseconds bound =
        statement_bound.count() > 0 ? 2 * statement_bound + std::chrono::seconds(3) : std::chrono::seconds(120);
    return std::max(bound, at_least);
}

}  // namespace

// Opens nothing; c_ stays empty until connect(). conninfo_ may hold a password, so messages are
// built from shown_ instead.
PgStore::PgStore(std::string conninfo, std::string shown) : conninfo_(std::move(conninfo)), shown_(std::move(shown)) {}

// The connection goes along with the strings, so `other` is left without one and must not be used
// for queries afterwards.
PgStore::PgStore(PgStore &&other) noexcept
    : conninfo_(std::move(other.conninfo_)), shown_(std::move(other.shown_)), c_(std::move(other.c_)) {}

// Defined after Connection because destroying c_ needs the complete type.
PgStore::~PgStore() = default;

void PgStore::fail(const std::string &doing, const std::exception &e) const {
    DbError::Kind kind = DbError::Kind::kOther;
    if (dynamic_cast<const pqxx::broken_connection *>(&e) || dynamic_cast<const pqxx::in_doubt_error *>(&e)) {
        kind = DbError::Kind::kLost;
    } else if (const auto *sql = dynamic_cast<const pqxx::sql_error *>(&e)) {
        const std::string &state = sql->sqlstate();
        std::string group = state.substr(0, 2);
        if (group == "22" || group == "23") kind = DbError::Kind::kBadData;
        else if (group == "08" || group == "57" || group == "53" || group == "40" || group == "58")
            kind = DbError::Kind::kLost;
    }
    std::string why = first_line(e.what());
    // The watchdog cut the connection: its reason is what happened; libpq's words are not.
    std::string cut = c_ ? c_->cut_reason() : std::string();
    if (!cut.empty()) {
        throw DbError("cannot " + doing + " results database '" + shown_ + "': " + cut +
                          "; the connection was cut",
                      DbError::Kind::kLost);
    }
    // A statement that waited too long for a lock the server's lock_timeout bounds: the
    // database is busy, not wrong; the run may go later.
    if (const auto *sql = dynamic_cast<const pqxx::sql_error *>(&e); sql && sql->sqlstate() == "55P03")
        kind = DbError::Kind::kLost;
    // libpqxx words a connection it already knows to be broken oddly ("Could not obtain
    // client encoding: not connected.").
    if (kind == DbError::Kind::kLost && has(why, "not connected")) why = "the connection to the server was lost";
    throw DbError("cannot " + doing + " results database '" + shown_ + "': " + why, kind);
}

void PgStore::connect() {
    // libpq waits for ever on a host that does not answer unless told otherwise.
    setenv("PGCONNECT_TIMEOUT", "10", 0);
    // A string libpq cannot read: its message would quote the text, a password perhaps.
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo_.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options)
        throw DbError("cannot open results database '" + shown_ + "': not a connection string libpq reads",
                      DbError::Kind::kRefused);
    PQconninfoFree(options);
    try {
        c_ = std::make_unique<Connection>(conninfo_);
    } catch (const pqxx::broken_connection &e) {
        std::string message = first_line(e.what());
        DbError::Kind kind = connect_failure(e.what());
        throw DbError(std::string(kind == DbError::Kind::kUnreachable ? "cannot reach" : "cannot open") +
                          " results database '" + shown_ + "': " + message,
                      kind);
    } catch (const std::exception &e) {
        // A connection string that libpq cannot read: its message may quote the text.
        throw DbError("cannot open results database '" + shown_ + "': not a connection string libpq reads",
                      DbError::Kind::kRefused);
    }
    set_session_bounds();
}

void PgStore::set_session_bounds() {
    try {
        Watched watched(*c_, std::chrono::seconds(30));
        pqxx::nontransaction t(c_->c);
        // A setting from the connection string's options (or PGOPTIONS) is the user's: kept.
        for (const auto &row : t.exec("SELECT name, source FROM pg_settings WHERE name IN "
                                      "('statement_timeout', 'lock_timeout')")) {
            std::string name = row[0].as<std::string>();
            if (row[1].as<std::string>() == "client") continue;
            t.exec("SET " + name + " = '" + (name == "lock_timeout" ? kLockTimeout : kStatementTimeout) + "'");
        }
        c_->statement_bound =
            std::chrono::milliseconds(t.exec("SELECT setting::bigint FROM pg_settings WHERE name = "
                                             "'statement_timeout'")[0][0]
                                          .as<long long>());
    } catch (const std::exception &e) {
        fail("open", e);
    }
}

void PgStore::migrate() {
    auto refuse_newer = [&](const PgSchemaVersion &v) {
        if (v.min_writer > kPgSchemaVersion)
            throw DbError("results database '" + shown_ + "' has schema version " + std::to_string(v.version) +
                          ", which only a kivhost of schema version " + std::to_string(v.min_writer) +
                          " or newer may write (this one knows " + std::to_string(kPgSchemaVersion) +
                          "); use a newer kivhost");
    };
    try {
        // Another station's migration may hold the lock a while.
        Watched watched(*c_, watchdog_bound(c_->statement_bound, std::chrono::seconds(75)));
        {
            pqxx::work t(c_->c);
            PgSchemaVersion v = read_schema_version(t);
            t.commit();
            refuse_newer(v);
            if (v.version >= kPgSchemaVersion) return;
        }
        pqxx::work t(c_->c);
        t.exec("SET LOCAL lock_timeout = '60s'");
        t.exec("SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationLock) + ")");
        // A migration's "already exists, skipping" is no news.
        t.exec("SET LOCAL client_min_messages = warning");
        PgSchemaVersion v = read_schema_version(t);
        refuse_newer(v);
        if (v.version >= kPgSchemaVersion) {
            t.commit();
            return;
        }
        if (v.version == 0 && relation_exists(t, "runs"))
            throw DbError("'" + shown_ + "' has a table 'runs' but is not a kivhost results database");
        if (v.version == 0) t.exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        for (const PgMigration &step : kPgMigrations) {
            if (step.to <= v.version) continue;
            t.exec(step.sql);
            v.version = step.to;
            v.min_writer = std::max(v.min_writer, step.min_writer);
            if (step.to < 4) {
                t.exec("DELETE FROM schema_version");
                t.exec("INSERT INTO schema_version VALUES (" + std::to_string(step.to) + ")");
            }
        }
        t.exec("DELETE FROM schema_info");
        t.exec("INSERT INTO schema_info VALUES (" + std::to_string(v.version) + ", " + std::to_string(v.min_writer) +
               ")");
        t.commit();
    } catch (const DbError &) {
        throw;
    } catch (const std::exception &e) {
        fail("migrate", e);
    }
}

namespace {

// The connection string with libpq's own means against a server that stops answering in the
// middle (a cable pulled, a host gone): TCP keepalives and a bound on unacknowledged data,
// unless the string sets them. Without them a station would wait for ever at a run's end.
std::string with_timeouts(const std::string &conninfo) {
    char *error = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) return conninfo;
    // Written anew as libpq's key=value string from what libpq itself read: a URI's password
    // with a '?' in it stays the password, and no option is pasted into another's text.
    std::string out;
    std::map<std::string, bool> given;
    auto add = [&](const char *key, const char *value) {
        out += std::string(out.empty() ? "" : " ") + key + "='";
        for (const char *c = value; *c; ++c) {
            if (*c == '\\' || *c == '\'') out += '\\';
            out += *c;
        }
        out += "'";
    };
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        given[o->keyword] = o->val != nullptr;
        if (o->val) add(o->keyword, o->val);
    }
    PQconninfoFree(options);
    const std::pair<const char *, const char *> defaults[] = {
        {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"},
        {"tcp_user_timeout", "60000"}};
    for (const auto &[key, value] : defaults)
        if (given.count(key) && !given[key]) add(key, value);
    return out;
}

}  // namespace

PgStore PgStore::open(const std::string &conninfo, bool for_writing) {
    PgStore store(with_timeouts(conninfo), masked_target(conninfo));
    store.connect();
    store.migrate();
    if (for_writing) store.check_rights();
    return store;
}

void PgStore::check_rights() {
    std::string missing, role;
    try {
        Watched watched(*c_, watchdog_bound(c_->statement_bound));
        pqxx::nontransaction t(c_->c);
        pqxx::row row = t.exec(
            "SELECT current_user, array_to_string(ARRAY(SELECT r FROM unnest(ARRAY['runs', 'items', 'measurements', "
            "'stream_figures']) AS r WHERE NOT has_table_privilege(r, 'INSERT')), ', ')")[0];
        role = row[0].as<std::string>();
        missing = row[1].as<std::string>();
    } catch (const std::exception &e) {
        fail("open", e);
    }
    if (!missing.empty())
        throw DbError("cannot write results database '" + shown_ + "': role '" + role +
                          "' may read it but not add runs (no INSERT on " + missing +
                          "); a station needs a role that may write, kivhost_reader is for dashboards",
                      DbError::Kind::kRefused);
}

bool PgStore::append(const StoredRun &run) {
    try {
        if (!c_ || !c_->c.is_open() || !c_->cut_reason().empty()) connect();
        Watched watched(*c_, watchdog_bound(c_->statement_bound));
        pqxx::work t(c_->c);
        Params p;
        p.row(kRunsRelation, run);
        pqxx::result inserted = p.exec(t, insert_sql(kRunsRelation, 1) + " ON CONFLICT (uuid) DO NOTHING RETURNING id");
        if (inserted.empty()) {
            t.commit();
            return false;
        }
        long long run_id = inserted[0][0].as<long long>();
        // The items in one statement, then the measurements and the streams' figures in one
        // each: four round trips for a run of a usual plan.
        if (run.items.empty()) {
            t.commit();
            return true;
        }
        // Rows in statements of at most kRowsPerStatement, within the server's 65,535 parameters.
        constexpr size_t kRowsPerStatement = 1000;
        std::map<long long, long long> item_ids;  // position -> id
        for (size_t from = 0; from < run.items.size(); from += kRowsPerStatement) {
            size_t to = std::min(run.items.size(), from + kRowsPerStatement);
            Params ip;
            for (size_t k = from; k < to; ++k) ip.integer(run_id).row(kItemsRelation, run.items[k]);
            for (const auto &row : ip.exec(t, insert_sql(kItemsRelation, to - from) + " RETURNING position, id"))
                item_ids[row[0].as<long long>()] = row[1].as<long long>();
        }
        Params mp, sp;
        size_t measurements = 0, streams = 0;
        auto flush_measurements = [&] {
            if (measurements) mp.exec(t, insert_sql(kMeasurementsRelation, measurements));
            mp = Params();
            measurements = 0;
        };
        auto flush_streams = [&] {
            if (streams) sp.exec(t, insert_sql(kStreamFiguresRelation, streams));
            sp = Params();
            streams = 0;
        };
        for (const StoredItem &item : run.items) {
            long long item_id = item_ids.at(item.position);
            for (const StoredMeasurement &m : item.measurements) {
                if (measurements == kRowsPerStatement) flush_measurements();
                ++measurements;
                mp.integer(item_id).row(kMeasurementsRelation, m);
            }
            if (item.stream) {
                if (streams == kRowsPerStatement) flush_streams();
                ++streams;
                sp.integer(item_id).row(kStreamFiguresRelation, *item.stream);
            }
        }
        flush_measurements();
        flush_streams();
        t.commit();
        return true;
    } catch (const DbError &) {
        throw;
    } catch (const std::exception &e) {
        fail("write", e);
    }
}

void PgStore::append_alarm(const StoredAlarm &a) {
    try {
        if (!c_ || !c_->c.is_open() || !c_->cut_reason().empty()) connect();
        Watched watched(*c_, watchdog_bound(c_->statement_bound));
        pqxx::work t(c_->c);
        std::string units;
        for (const std::string &u : a.units) units += (units.empty() ? "" : ",") + u;
        Params p;
        p.text(a.raised_at).text_or_null(a.station).text_or_null(a.line).text(a.item).text(units);
        p.text_or_null(a.cleared_by).text_or_null(a.cleared_at);
        p.exec(t, "INSERT INTO alarms (raised_at, station, line, item, units, cleared_by, cleared_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7)");
        t.commit();
    } catch (const DbError &) {
        throw;
    } catch (const std::exception &e) {
        fail("write", e);
    }
}

namespace {

// The figures of one series in a group of its rows held against the same limits.
struct LimitGroup {
    // Unset means there was no limit on that side. Two groups of one series differ in at least one
    // of the two.
    std::optional<double> low, high;
    Spread spread;
    size_t near = 0;  // against the group's own limits
};

// Spreads of two groups as one (Chan's combination of counts, means and squared deviations).
void merge(Spread &into, const Spread &part) {
    // An empty part must not touch the minimum and maximum, and two empty spreads would divide by
    // zero below.
    if (part.count == 0) return;
    if (into.count == 0) {
        into = part;
        return;
    }
    double n = static_cast<double>(into.count), m = static_cast<double>(part.count);
    // Taken before the mean changes, since both updates need the old distance. Values {1, 3} (n 2,
    // mean 2, m2 2) merged with {5} (mean 5, m2 0): delta 3, mean 2 + 3 * 1 / 3 = 3, m2 2 + 0 + 9
    // * 2 * 1 / 3 = 8, as for 1, 3 and 5 taken together.
    double delta = part.mean - into.mean;
    into.mean += delta * m / (n + m);
    into.m2 += part.m2 + delta * delta * n * m / (n + m);
    into.min = std::min(into.min, part.min);
    into.max = std::max(into.max, part.max);
    into.count += part.count;
}

// A value inside its row's limits and near one, as near_limit() judges it, in SQL: `v` the
// value, `lo`/`hi` the limits (NULL: none).
std::string near_sql(const std::string &v, const std::string &lo, const std::string &hi) {
    // With both limits the band is a tenth of the distance between them: limits 0 and 10 make 0.5
    // and 9.2 near and 5 not. With one limit it is a tenth of that limit's size: a low limit of 20
    // alone makes 21.5 near and 23 not.
    std::string low_band = "CASE WHEN " + hi + " IS NOT NULL THEN 0.1 * (" + hi + " - " + lo + ") ELSE 0.1 * abs(" + lo + ") END";
    std::string high_band = "CASE WHEN " + lo + " IS NOT NULL THEN 0.1 * (" + hi + " - " + lo + ") ELSE 0.1 * abs(" + hi + ") END";
    // The arguments are pasted into the SQL several times, so they have to be column names or
    // aliases, not data. Values outside a limit do not count as near. The outer parentheses let
    // the result stand in a FILTER or beside an AND.
    return "(" + v + " IS NOT NULL AND (" + lo + " IS NULL OR " + lo + " <= " + v + ") AND (" + hi + " IS NULL OR " + v +
           " <= " + hi + ") AND ((" + lo + " IS NOT NULL AND " + v + " - " + lo + " <= " + low_band + ") OR (" + hi +
           " IS NOT NULL AND " + hi + " - " + v + " <= " + high_band + ")))";
}

// Settings of a transaction that reads a history: the whole of it, or a window of it.
void analytic(pqxx::transaction_base &t, const RunFilter &filter) {
    // Hash tables and the percentiles' sorts in memory rather than in temporary files.
    t.exec("SET LOCAL work_mem = '64MB'");
    t.exec("SET LOCAL TimeZone = 'UTC'");
    // Whole-table joins: hashed, never row by row through an index. A window's runs are a few
    // of them: their items and values are found through the indexes by run and by item.
    if (filter.since.empty()) t.exec("SET LOCAL enable_nestloop = off");
}

std::vector<ItemYield> read_yields(pqxx::transaction_base &t, const HistoryQuery &query) {
    std::vector<ItemYield> out;
        // A unit with one run of an item (nearly every unit) counts that run's verdict as
        // first and last; only units with several runs are ordered, by start (ms).
        std::string sql = std::string(R"sql(
WITH sel AS (
  SELECT r.id, r.plan_name AS plan, r.interrupted,
(extract(epoch FROM r.started_at) * 1000)::bigint AS at,
CASE WHEN r.serial IS NULL OR r.serial = '' THEN 'run ' || r.id ELSE 'serial ' || r.serial END AS unit
  FROM runs r WHERE )sql") + kPgRunFilter + R"sql(),
repeated AS (SELECT plan, unit FROM sel GROUP BY plan, unit HAVING count(*) > 1),
rows AS NOT MATERIALIZED (
  SELECT s.plan, i.name AS item, s.at * 65536 + least(i.position, 65535) AS place, s.unit,
i.verdict = 'PASS' AS passed, i.verdict NOT IN ('NOT RUN', 'INTERRUPTED') AS counts,
p.unit IS NOT NULL AS again, s.at * 2 + (i.verdict = 'PASS')::int AS at_passed
  FROM items i JOIN sel s ON s.id = i.run_id LEFT JOIN repeated p ON p.plan = s.plan AND p.unit = s.unit),
once AS (
  SELECT plan, item, (max(place) % 65536)::int AS position, count(*) FILTER (WHERE NOT counts) AS left_out,
count(*) FILTER (WHERE counts AND NOT again) AS runs, count(*) FILTER (WHERE counts AND NOT again AND passed) AS passed
  FROM rows GROUP BY plan, item),
units AS (
  SELECT plan, item, count(*) AS runs, min(at_passed) % 2 AS first_passed, max(at_passed) % 2 AS last_passed
  FROM rows WHERE counts AND again GROUP BY plan, item, unit),
again AS (
  SELECT plan, item, sum(runs) AS runs, count(*) AS units, count(*) FILTER (WHERE first_passed = 1) AS first_passed,
count(*) FILTER (WHERE last_passed = 1) AS last_passed
  FROM units GROUP BY plan, item)
SELECT o.plan, o.item, o.position, o.left_out, o.runs + coalesce(a.runs, 0), o.runs + coalesce(a.units, 0),
  o.passed + coalesce(a.first_passed, 0), o.passed + coalesce(a.last_passed, 0)
FROM once o LEFT JOIN again a ON a.plan = o.plan AND a.item = o.item)sql";
        for (const auto &row : filter_params(query.filter).exec(t, sql)) {
            ItemYield y;
            y.plan = row[0].as<std::string>();
            y.item = row[1].as<std::string>();
            y.position = row[2].as<int>();
            y.left_out = row[3].as<size_t>();
            y.runs = row[4].as<size_t>();
            y.units = row[5].as<size_t>();
            y.first_passed = row[6].as<size_t>();
            y.last_passed = row[7].as<size_t>();
            out.push_back(y);
        }
    return out;
}

}  // namespace

History PgStore::history(const HistoryQuery &query) {
    History out;
    try {
        // One snapshot for every query, so that the yields and the series are of the same runs.
        pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c_->c);
        analytic(t, query.filter);
        // The yields on a connection of their own, beside the series: the server works on both.
        std::thread yields;
        std::exception_ptr yields_failed;
        bool yields_here = false;
        if (query.yields && query.series) {
            std::string snapshot = t.exec("SELECT pg_export_snapshot()")[0][0].as<std::string>();
            yields = std::thread([&, snapshot] {
                try {
                    pqxx::connection c(conninfo_);
                    NoticesToStderr notices(c);
                    pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> y(c);
                    y.exec("SET TRANSACTION SNAPSHOT " + y.quote(snapshot));
                    analytic(y, query.filter);
                    out.yields = read_yields(y, query);
                    y.commit();
                } catch (const pqxx::broken_connection &) {
                    yields_here = true;  // no second connection: the yields come after the series
                } catch (...) {
                    yields_failed = std::current_exception();
                }
            });
        } else if (query.yields) {
            out.yields = read_yields(t, query);
        }
        struct JoinYields {
            std::thread &t;
            ~JoinYields() {
                if (t.joinable()) t.join();
            }
        } join_yields{yields};
        if (query.series) {
            // One pass: per series and, but for percentiles, per set of limits its rows were held
            // against (rarely more than one), so that near-limit counts come in the same pass.
            bool percentiles = !query.percentiles.empty();
            std::string where = series_where(query);
            std::string sql = std::string(R"sql(
SELECT r.plan_name, i.name, m.name, )sql") +
                              (percentiles ? "NULL::float8, NULL::float8" : "lo, hi") + R"sql(,
  count(m.value), avg(m.value), var_samp(m.value), min(m.value), max(m.value),
  count(*) FILTER (WHERE m.value IS NULL), count(*) FILTER (WHERE m.value IS NOT NULL AND NOT m.inside),
  min(m.id), max(r.started_at)::text, count(*) FILTER (WHERE )sql" +
                              near_sql("m.value", "lo", "hi") + ")" +
                              (percentiles ? ", percentile_cont($6::float8[]) WITHIN GROUP (ORDER BY m.value)" : ", NULL") +
                              R"sql(
FROM measurements m JOIN items i ON i.id = m.item_id JOIN runs r ON r.id = i.run_id,
  LATERAL (SELECT CASE WHEN m.low_missing THEN NULL ELSE m.low END AS lo,
                  CASE WHEN m.high_missing THEN NULL ELSE m.high END AS hi) l
WHERE )sql" + where + " GROUP BY 1, 2, 3" +
                              (percentiles ? "" : ", 4, 5");
            Params p = filter_params(query.filter);
            if (percentiles) {
                std::vector<std::optional<double>> fractions;
                for (double pc : query.percentiles) fractions.push_back(std::clamp(pc, 0.0, 100.0) / 100.0);
                p.text(number_array(fractions));
            }
            std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
            std::vector<std::vector<LimitGroup>> groups;
            std::vector<std::string> latest_at;
            // percentile_cont runs on one CPU whatever the plan; there, merge joins along the
            // indexes beat hashing the items (4.0 s against 6.0 s at 100,000 runs).
            if (percentiles) t.exec("SET LOCAL enable_hashjoin = off");
            pqxx::result grouped = p.exec(t, sql);
            if (percentiles) t.exec("SET LOCAL enable_hashjoin = on");
            for (const auto &row : grouped) {
                auto key = std::make_tuple(row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>());
                auto [it, added] = index.try_emplace(key, out.series.size());
                if (added) {
                    MeasurementSeries s;
                    std::tie(s.plan, s.item, s.name) = key;
                    s.first_seen = row[12].as<size_t>();
                    out.series.push_back(std::move(s));
                    groups.emplace_back();
                    latest_at.emplace_back();
                }
                size_t k = it->second;
                MeasurementSeries &s = out.series[k];
                LimitGroup g;
                g.low = optional_real(row[3]);
                g.high = optional_real(row[4]);
                g.spread.count = row[5].as<size_t>();
                if (g.spread.count) {
                    g.spread.mean = row[6].as<double>();
                    g.spread.min = row[8].as<double>();
                    g.spread.max = row[9].as<double>();
                    double variance = row[7].is_null() ? 0 : row[7].as<double>();
                    g.spread.m2 = g.spread.count >= 2 ? variance * static_cast<double>(g.spread.count - 1) : 0;
                }
                g.near = row[14].as<size_t>();
                s.non_finite += row[10].as<size_t>();
                s.outside += row[11].as<size_t>();
                s.first_seen = std::min(s.first_seen, row[12].as<size_t>());
                std::string at = row[13].as<std::string>();
                if (at > latest_at[k]) latest_at[k] = at;
                if (percentiles)
                    s.percentiles = row[15].is_null() ? std::vector<double>(query.percentiles.size(), std::nan(""))
                                                      : parse_number_array(row[15].as<std::string>());
                merge(s.spread, g.spread);
                groups[k].push_back(g);
            }
            if (!out.series.empty()) {
                // The latest row of each series: its limits, unit, sub-command and place, found
                // through the indexes.
                std::vector<std::string> plans, items, names;
                for (const MeasurementSeries &s : out.series) {
                    plans.push_back(s.plan);
                    items.push_back(s.item);
                    names.push_back(s.name);
                }
                Params lp = filter_params(query.filter);
                lp.text(text_array(plans)).text(text_array(items)).text(text_array(names)).text(text_array(latest_at));
                std::string latest_sql = std::string(R"sql(
SELECT DISTINCT ON (k.n) k.n, CASE WHEN m.low_missing THEN NULL ELSE m.low END,
  CASE WHEN m.high_missing THEN NULL ELSE m.high END, m.unit, i.subcmd, i.position
FROM unnest($6::text[], $7::text[], $8::text[], $9::timestamptz[]) WITH ORDINALITY AS k(plan, item, name, at, n)
  JOIN runs r ON r.plan_name = k.plan AND r.started_at = k.at
  JOIN items i ON i.run_id = r.id AND i.name = k.item
  JOIN measurements m ON m.item_id = i.id AND m.name = k.name
WHERE )sql") + where + " ORDER BY k.n, r.id DESC, m.id DESC";
                t.exec("SET LOCAL enable_nestloop = on");
                pqxx::result latest = lp.exec(t, latest_sql);
                if (query.filter.since.empty()) t.exec("SET LOCAL enable_nestloop = off");
                for (const auto &row : latest) {
                    size_t k = row[0].as<size_t>() - 1;
                    if (k >= out.series.size()) continue;
                    MeasurementSeries &s = out.series[k];
                    s.limits.low = optional_real(row[1]);
                    s.limits.high = optional_real(row[2]);
                    s.unit = row[3].as<std::string>();
                    s.subcmd = row[4].as<std::string>();
                    s.position = row[5].as<int>();
                }
            }
            // Near a limit of the latest run: counted in the pass where a group's limits are
            // the latest; the values held against other limits, and the histogram's bins,
            // need a second pass (only of those series).
            std::vector<size_t> again;
            for (size_t k = 0; k < out.series.size(); ++k) {
                MeasurementSeries &s = out.series[k];
                s.limits_changed = groups[k].size() > 1;
                bool recount = percentiles || query.histogram_bins > 0;
                for (const LimitGroup &g : groups[k]) {
                    if (g.low == s.limits.low && g.high == s.limits.high) s.near += g.near;
                    else if (g.spread.count) recount = true;
                }
                if (query.histogram_bins > 0)
                    s.histogram = histogram_over(s.spread.count ? s.spread.min : HUGE_VAL,
                                                 s.spread.count ? s.spread.max : -HUGE_VAL, s.limits, query.histogram_bins);
                if (recount && !percentiles) {
                    s.near = 0;
                    again.push_back(k);
                }
            }
            if (!again.empty() && !percentiles) second_pass(t, query, out.series, again);
        }
        if (yields.joinable()) yields.join();
        if (yields_failed) std::rethrow_exception(yields_failed);
        if (yields_here) out.yields = read_yields(t, query);
        t.commit();
    } catch (const DbError &) {
        throw;
    } catch (const std::exception &e) {
        fail("read", e);
    }
    sort_history(out);
    return out;
}

void PgStore::second_pass(pqxx::transaction_base &t, const HistoryQuery &query, std::vector<MeasurementSeries> &series,
                          const std::vector<size_t> &which) {
    std::vector<std::string> plans, items, names;
    std::vector<std::optional<double>> lows, highs, froms, tos, bin_counts;
    for (size_t k : which) {
        const MeasurementSeries &s = series[k];
        plans.push_back(s.plan);
        items.push_back(s.item);
        names.push_back(s.name);
        lows.push_back(s.limits.low);
        highs.push_back(s.limits.high);
        froms.push_back(s.histogram.from);
        tos.push_back(s.histogram.to);
        // Each histogram's own number of bins, of a round width over its own values.
        bin_counts.push_back(static_cast<double>(query.histogram_bins > 0 ? s.histogram.counts.size() : 0));
    }
    long long bins = static_cast<long long>(query.histogram_bins);
    std::string sql = std::string(R"sql(
SELECT k.n, CASE WHEN k.bins > 0 THEN least(k.bins::int - 1,
    greatest(floor((m.value / 2 - k.h_from / 2) / (k.h_to / 2 - k.h_from / 2) * k.bins), 0))::int ELSE 0 END,
  count(*) FILTER (WHERE )sql") + near_sql("m.value", "k.low", "k.high") + R"sql(), count(*)
FROM unnest($6::text[], $7::text[], $8::text[], $9::float8[], $10::float8[], $11::float8[], $12::float8[],
             $13::float8[])
    WITH ORDINALITY AS k(plan, item, name, low, high, h_from, h_to, bins, n)
  JOIN runs r ON r.plan_name = k.plan
  JOIN items i ON i.run_id = r.id AND i.name = k.item
  JOIN measurements m ON m.item_id = i.id AND m.name = k.name
WHERE m.value IS NOT NULL AND )sql" + series_where(query) + " GROUP BY 1, 2";
    Params p = filter_params(query.filter);
    p.text(text_array(plans))
        .text(text_array(items))
        .text(text_array(names))
        .text(number_array(lows))
        .text(number_array(highs))
        .text(number_array(froms))
        .text(number_array(tos))
        .text(number_array(bin_counts));
    for (const auto &row : p.exec(t, sql)) {
        size_t n = row[0].as<size_t>() - 1;
        if (n >= which.size()) continue;
        MeasurementSeries &s = series[which[n]];
        s.near += row[2].as<size_t>();
        if (bins > 0 && !s.histogram.counts.empty()) {
            size_t bin = std::min(static_cast<size_t>(std::max(row[1].as<long long>(), 0LL)), s.histogram.counts.size() - 1);
            s.histogram.counts[bin] += row[3].as<size_t>();
        }
    }
}

std::vector<std::string> PgStore::plan_names() {
    std::vector<std::string> out;
    try {
        pqxx::read_transaction t(c_->c);
        // Sorted as SQLite sorts: by bytes.
        for (const auto &row : t.exec("SELECT DISTINCT plan_name COLLATE \"C\" FROM runs ORDER BY 1"))
            out.push_back(row[0].as<std::string>());
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return out;
}

std::vector<SeenItem> PgStore::board_items(const RunFilter &filter, const std::string &plan) {
    RunFilter only = filter;
    only.plan = plan;
    std::vector<SeenItem> out;
    try {
        pqxx::read_transaction t(c_->c);
        std::string sql = std::string(R"sql(
SELECT DISTINCT ON (i.name) i.name, i.subcmd, i.params, i.expect, i.timeout_s, i.position,
  coalesce(r.plan_path, '')
FROM items i JOIN runs r ON r.id = i.run_id
WHERE i.subcmd = 'pcba' AND )sql") + kPgRunFilter + " ORDER BY i.name, r.started_at DESC, r.id DESC";
        for (const auto &row : filter_params(only).exec(t, sql))
            out.push_back(SeenItem{row[0].as<std::string>(), row[1].as<std::string>(), row[3].as<std::string>(),
                                   row[2].as<std::string>(), optional_real(row[4]), row[5].as<long long>(),
                                   row[6].as<std::string>()});
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    std::sort(out.begin(), out.end(), [](const SeenItem &a, const SeenItem &b) { return a.position < b.position; });
    return out;
}

}  // namespace kivhost

namespace kivhost {

namespace {

constexpr const char *kPgTime = "to_char(r.started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";

// A unit's runs in the scope of a filter, with their place in the unit's history (n = 1 its
// first, back = 1 its last), as the SQLite file's query has them.
// With a window (`since`), only the units with a run in it, as in the SQLite file's query.
std::string pg_unit_runs_sql(const RunFilter &filter) {
    std::string units_in_window;
    if (!filter.since.empty())
        units_in_window = " AND r.serial IN (SELECT w.serial FROM runs w WHERE " + in_alias(kPgRunFilter, "w") + ")";
    return std::string("SELECT r.id, r.serial, r.started_at, coalesce(r.station, '') AS station, CASE WHEN ") +
           kRunPassedSql + " THEN 1 ELSE 0 END AS ok, "
           "row_number() OVER (PARTITION BY r.serial ORDER BY r.started_at, r.id) AS n, "
           "row_number() OVER (PARTITION BY r.serial ORDER BY r.started_at DESC, r.id DESC) AS back "
           "FROM runs r WHERE " + kUnitRunSql + " AND " + kPgScopeFilter + units_in_window;
}

std::string pg_brief_select() {
    return std::string(kPgTime) + ", coalesce(r.station, ''), coalesce(r.line, ''), r.plan_name, r.outcome, CASE WHEN " +
           kRunPassedSql + " THEN 1 ELSE 0 END, " + kFirstFailureSql;
}

std::string text_of(const pqxx::field &f) { return f.is_null() ? std::string() : f.as<std::string>(); }

RunBrief pg_brief_of(const pqxx::row &row, int at) {
    RunBrief b;
    b.started_at = text_of(row[at]);
    b.station = text_of(row[at + 1]);
    b.line = text_of(row[at + 2]);
    b.plan = text_of(row[at + 3]);
    b.outcome = text_of(row[at + 4]);
    b.passed = !row[at + 5].is_null() && row[at + 5].as<int>() != 0;
    b.failure = text_of(row[at + 6]);
    return b;
}

// A reader's transaction over the units: a bound on each statement, times in UTC.
void units_settings(pqxx::transaction_base &t) {
    t.exec("SET LOCAL statement_timeout = '30s'");
    t.exec("SET LOCAL TimeZone = 'UTC'");
}

}  // namespace

UnitYield PgStore::unit_yield(const RunFilter &filter) {
    UnitYield y;
    try {
        pqxx::read_transaction t(c_->c);
        units_settings(t);
        // Each unit's first and last run in one row, as in the SQLite file's query.
        std::string sql = "WITH u AS (" + pg_unit_runs_sql(filter) +
                          "), f AS (SELECT max(started_at) FILTER (WHERE n = 1) AS first_at, "
                          "max(ok) FILTER (WHERE n = 1) AS first_ok, max(ok) FILTER (WHERE back = 1) AS last_ok "
                          "FROM u GROUP BY serial) SELECT count(*), coalesce(sum(first_ok), 0), coalesce(sum(last_ok), 0) "
                          "FROM f WHERE ($2::timestamptz IS NULL OR first_at >= $2::timestamptz)";
        pqxx::row row = filter_params(filter).exec(t, sql)[0];
        y.units = row[0].as<size_t>();
        y.first_passed = row[1].as<size_t>();
        y.finally_passed = row[2].as<size_t>();
        std::string runs_sql = std::string("SELECT count(*) FILTER (WHERE ") + kUnitRunSql + "), count(*) FILTER (WHERE " +
                               kBenchRunSql + ") FROM runs r WHERE " + kPgRunFilter;
        pqxx::row runs = filter_params(filter).exec(t, runs_sql)[0];
        y.runs = runs[0].as<size_t>();
        y.bench_runs = runs[1].as<size_t>();
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return y;
}

UnitLookup PgStore::look_up_unit(const std::string &serial, const std::string &station) {
    UnitLookup out;
    try {
        if (!c_ || !c_->c.is_open() || !c_->cut_reason().empty()) connect();
        Watched watched(*c_, watchdog_bound(c_->statement_bound));
        pqxx::read_transaction t(c_->c);
        // A station waits for this before each unit: a short bound.
        t.exec("SET LOCAL statement_timeout = '10s'");
        std::string sql = unit_lookup_sql(pg_brief_select(), "$1", "$2::text");
        Params p;
        p.text(serial).text_or_null(station);
        for (const auto &row : p.exec(t, sql)) {
            switch (row[0].as<int>()) {
                case 0: out.runs = row[1].as<size_t>(); break;
                case 1: out.first = pg_brief_of(row, 2); break;
                case 2: out.last = pg_brief_of(row, 2); break;
                default: out.last_at_station = pg_brief_of(row, 2); break;
            }
        }
        t.commit();
    } catch (const DbError &) {
        throw;
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return out;
}

UnitHistory PgStore::unit_history(const std::string &serial, size_t newest) {
    UnitHistory out;
    try {
        pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> t(c_->c);
        units_settings(t);
        Params count;
        count.text(serial);
        out.total = count.exec(t, "SELECT count(*) FROM runs r WHERE r.serial = $1")[0][0].as<size_t>();
        std::string chosen = "SELECT r.id FROM runs r WHERE r.serial = $1 ORDER BY r.started_at DESC, r.id DESC LIMIT $2";
        Params p;
        p.text(serial).integer(static_cast<long long>(newest));
        std::map<long long, size_t> at;
        for (const auto &row : p.exec(t, "SELECT r.id, " + pg_brief_select() + ", coalesce(r.report_path, '') FROM runs r "
                                         "WHERE r.id IN (" + chosen + ") ORDER BY r.started_at DESC, r.id DESC")) {
            UnitRun run;
            run.run = pg_brief_of(row, 1);
            run.report_path = text_of(row[8]);
            at[row[0].as<long long>()] = out.runs.size();
            out.runs.push_back(std::move(run));
        }
        for (const auto &row : p.exec(t, "SELECT i.run_id, i.name, i.verdict, coalesce(i.message, '') FROM items i "
                                         "WHERE i.run_id IN (" + chosen + ") AND i.verdict IN ('FAIL', 'ERROR', "
                                         "'INTERRUPTED') ORDER BY i.run_id, i.position")) {
            auto found = at.find(row[0].as<long long>());
            if (found != at.end())
                out.runs[found->second].failed.push_back({text_of(row[1]), text_of(row[2]), text_of(row[3])});
        }
        if (relation_exists(t, "alarms"))
            for (const auto &row : p.exec(t, "SELECT to_char(raised_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
                                             "coalesce(station, ''), item, units, coalesce(cleared_by, ''), "
                                             "coalesce(to_char(cleared_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '') "
                                             "FROM alarms WHERE position(',' || $1 || ',' in ',' || units || ',') > 0 "
                                             "ORDER BY raised_at DESC, id DESC LIMIT $2"))
                out.alarms.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]),
                                      text_of(row[4]), text_of(row[5])});
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return out;
}

FailureRanking PgStore::failure_reasons(const RunFilter &filter, size_t top) {
    FailureRanking out;
    try {
        pqxx::read_transaction t(c_->c);
        units_settings(t);
        std::string sql = std::string(R"sql(
WITH f AS (
  SELECT r.plan_name AS plan, i.name AS item,
    (SELECT m.name FROM measurements m WHERE m.item_id = i.id AND m.attempt IS NULL AND NOT m.inside
     ORDER BY m.id LIMIT 1) AS measurement, coalesce(i.message, i.verdict) AS message
  FROM items i JOIN runs r ON r.id = i.run_id
  WHERE i.verdict IN ('FAIL', 'ERROR') AND )sql") + kPgRunFilter + R"sql()
SELECT plan, item, coalesce(measurement, ''), CASE WHEN measurement IS NULL THEN message ELSE '' END AS why, count(*),
  sum(count(*)) OVER ()
FROM f GROUP BY 1, 2, 3, 4
ORDER BY count(*) DESC, plan COLLATE "C", item COLLATE "C", coalesce(measurement, '') COLLATE "C",
  (CASE WHEN measurement IS NULL THEN message ELSE '' END) COLLATE "C" LIMIT $6)sql";
        Params p = filter_params(filter);
        p.integer(static_cast<long long>(top));
        for (const auto &row : p.exec(t, sql)) {
            out.reasons.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]), row[4].as<size_t>()});
            out.total = row[5].as<size_t>();
        }
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return out;
}

FailingUnits PgStore::failing_units(const RunFilter &filter, size_t most) {
    FailingUnits out;
    try {
        pqxx::read_transaction t(c_->c);
        units_settings(t);
        std::string sql = std::string(R"sql(
WITH f AS (
  SELECT r.id, r.serial,
    row_number() OVER (PARTITION BY r.serial ORDER BY r.started_at DESC, r.id DESC) AS back,
    count(*) OVER (PARTITION BY r.serial) AS fails
  FROM runs r WHERE )sql") + kUnitRunSql + " AND NOT " + kRunPassedSql + " AND " + kPgRunFilter + R"sql()
SELECT f.serial, f.fails, count(*) OVER (), )sql" + pg_brief_select() + R"sql(,
  (SELECT CASE WHEN )sql" + kRunPassedSql + R"sql( THEN 1 ELSE 0 END FROM runs r WHERE r.serial = f.serial AND )sql" +
                          kUnitRunSql + R"sql( ORDER BY r.started_at DESC, r.id DESC LIMIT 1)
FROM f JOIN runs r ON r.id = f.id WHERE f.back = 1 ORDER BY r.started_at DESC, r.id DESC LIMIT $6)sql";
        Params p = filter_params(filter);
        p.integer(static_cast<long long>(most));
        for (const auto &row : p.exec(t, sql)) {
            FailingUnit u;
            u.serial = text_of(row[0]);
            u.failed_runs = row[1].as<size_t>();
            out.total = row[2].as<size_t>();
            u.last_failure = pg_brief_of(row, 3);
            u.now_passes = !row[10].is_null() && row[10].as<int>() != 0;
            out.units.push_back(std::move(u));
        }
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return out;
}

LineAlarms PgStore::line_alarms(const RunFilter &filter, size_t most) {
    LineAlarms out;
    try {
        pqxx::read_transaction t(c_->c);
        if (!relation_exists(t, "alarms")) return out;
        const char *utc = "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'";
        // $1 (the plan) is given and unused: an alarm belongs to no plan.
        std::string sql = std::string("SELECT to_char(raised_at AT TIME ZONE 'UTC', ") + utc + "), coalesce(station, ''), "
                          "item, units, coalesce(cleared_by, ''), coalesce(to_char(cleared_at AT TIME ZONE 'UTC', " + utc +
                          "), ''), count(*) OVER () FROM alarms WHERE ($1::text IS NULL OR true) AND "
                          "($2::timestamptz IS NULL OR raised_at >= $2::timestamptz) AND ($3::text IS NULL OR station = $3) "
                          "AND ($4::text IS NULL OR line = $4) AND ($5::timestamptz IS NULL OR raised_at < $5::timestamptz) "
                          "ORDER BY raised_at DESC, id DESC LIMIT $6";
        Params p = filter_params(filter);
        p.integer(static_cast<long long>(most));
        for (const auto &row : p.exec(t, sql)) {
            out.alarms.push_back({text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4]),
                                  text_of(row[5])});
            out.total = row[6].as<size_t>();
        }
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return out;
}

std::vector<YieldCell> PgStore::yield_cells(const RunFilter &filter) {
    YieldCells cells;
    try {
        pqxx::read_transaction t(c_->c);
        units_settings(t);
        std::string hour = "to_char(%s AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24')";
        auto hour_of = [&](const std::string &column) {
            std::string h = hour;
            h.replace(h.find("%s"), 2, column);
            return h;
        };
        std::string sql = "WITH u AS (" + pg_unit_runs_sql(filter) + ") SELECT station, " + hour_of("started_at") +
                          ", count(*), sum(ok), 0, 0 FROM u WHERE n = 1 AND ($2::timestamptz IS NULL OR started_at >= "
                          "$2::timestamptz) GROUP BY 1, 2 UNION ALL SELECT coalesce(r.station, ''), " +
                          hour_of("r.started_at") + ", 0, 0, count(*), count(*) FILTER (WHERE " + kRunPassedSql +
                          ") FROM runs r WHERE " + kUnitRunSql + " AND " + kPgRunFilter + " GROUP BY 1, 2";
        for (const auto &row : filter_params(filter).exec(t, sql)) {
            cells.add(text_of(row[0]), text_of(row[1]), row[2].as<size_t>(), row[3].as<size_t>(), row[4].as<size_t>(),
                      row[5].as<size_t>());
        }
        t.commit();
    } catch (const std::exception &e) {
        fail("read", e);
    }
    return cells.cells();
}

}  // namespace kivhost
