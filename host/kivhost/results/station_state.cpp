// The station's state row written on a thread of its own: SQLite through a connection of its
// own with a short busy timeout, PostgreSQL through a bounded libpq link, each write one
// statement that, on the server, also NOTIFYs the live pages.
#include "results/station_state.h"

#include <sqlite3.h>

#include "results/pg_link.h"
#include "results/results_store.h"

namespace kivhost {

namespace {

// The same columns on both backends, in this order.
const char kColumns[] =
    "station, line, state, serial, operator, item, item_index, items, unit_started_at, item_started_at, verdict, "
    "alarm, updated_at";
const char kUpdates[] =
    "line = excluded.line, state = excluded.state, serial = excluded.serial, operator = excluded.operator, "
    "item = excluded.item, item_index = excluded.item_index, items = excluded.items, "
    "unit_started_at = excluded.unit_started_at, item_started_at = excluded.item_started_at, "
    "verdict = excluded.verdict, alarm = excluded.alarm, updated_at = excluded.updated_at";

std::vector<std::optional<std::string>> values_of(const StationState &s) {
    auto text = [](const std::string &t) { return t.empty() ? std::optional<std::string>() : std::optional(t); };
    auto number = [](long long n) { return n ? std::optional(std::to_string(n)) : std::optional<std::string>(); };
    return {s.station,        text(s.line),  s.state,       text(s.serial),
            text(s.operator_name), text(s.item), number(s.item_index), number(s.items),
            text(s.unit_started_at), text(s.item_started_at), text(s.verdict), text(s.alarm),
            s.updated_at};
}

}  // namespace

class StationStateWriter::Connection {
  public:
    virtual ~Connection() = default;
    virtual void write(const StationState &state) = 0;  // throws DbError
    virtual bool broken() const { return false; }
};

namespace {

class SqliteStateConnection : public StationStateWriter::Connection {
  public:
    explicit SqliteStateConnection(const std::string &path) : path_(path) {
        // Never created here: the run's own output made and migrated the file.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            fail();
        sqlite3_busy_timeout(db_, static_cast<int>(StationStateWriter::kWriteBound.count()));
        std::string sql = std::string("INSERT INTO station_state (") + kColumns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
                          "ON CONFLICT (station) DO UPDATE SET " + kUpdates;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &upsert_, nullptr) != SQLITE_OK) fail();
    }
    ~SqliteStateConnection() override {
        sqlite3_finalize(upsert_);
        sqlite3_close_v2(db_);
    }
    void write(const StationState &state) override {
        std::vector<std::optional<std::string>> values = values_of(state);
        sqlite3_reset(upsert_);
        for (size_t i = 0; i < values.size(); ++i) {
            int at = static_cast<int>(i + 1);
            if (values[i]) sqlite3_bind_text(upsert_, at, values[i]->c_str(), -1, SQLITE_TRANSIENT);
            else sqlite3_bind_null(upsert_, at);
        }
        if (sqlite3_step(upsert_) != SQLITE_DONE) fail();
    }

  private:
    [[noreturn]] void fail() {
        throw DbError("cannot write the station's state to '" + path_ + "': " +
                      (db_ ? sqlite3_errmsg(db_) : "out of memory"));
    }
    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *upsert_ = nullptr;
};

class PgStateConnection : public StationStateWriter::Connection {
  public:
    explicit PgStateConnection(const std::string &conninfo)
        : link_(conninfo, masked_target(conninfo), StationStateWriter::kConnectBound) {
        std::string bound = std::to_string(StationStateWriter::kWriteBound.count());
        link_.query("SET statement_timeout = " + bound, {}, StationStateWriter::kConnectBound);
        link_.query("SET lock_timeout = " + bound, {}, StationStateWriter::kConnectBound);
    }
    void write(const StationState &state) override {
        // One statement: the row and the notice commit together, so a page that is told
        // reads the new row.
        static const std::string sql = std::string("WITH s AS (INSERT INTO station_state (") + kColumns +
                                       ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
                                       "ON CONFLICT (station) DO UPDATE SET " + kUpdates +
                                       " RETURNING station) SELECT pg_notify('" + kStationStateChannel +
                                       "', station) FROM s";
        link_.query(sql, values_of(state), StationStateWriter::kWriteBound * 2);
    }
    bool broken() const override { return link_.broken(); }

  private:
    PgLink link_;
};

}  // namespace

StationStateWriter::StationStateWriter(std::string target)
    : target_(std::move(target)), writer_([this] { write_loop(); }) {}

StationStateWriter::~StationStateWriter() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void StationStateWriter::post(StationState state) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++counts_.posted;
        if (pending_) ++counts_.replaced;
        pending_ = std::move(state);
    }
    wake_.notify_one();
}

StationStateWriter::Counts StationStateWriter::counts() {
    std::lock_guard<std::mutex> hold(lock_);
    return counts_;
}

void StationStateWriter::write_loop() {
    auto retry_after = std::chrono::steady_clock::time_point::min();
    // A state that could not be written is tried again a few times, unless a newer one comes:
    // the last state of a unit must not stay unwritten because another station held the lock.
    std::optional<StationState> failed;
    int tries = 0;
    for (;;) {
        StationState state;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (failed) wake_.wait_for(hold, kRetryPause, [&] { return pending_ || stopping_; });
            else wake_.wait(hold, [&] { return pending_ || stopping_; });
            if (pending_) {
                state = std::move(*pending_);
                pending_.reset();
                tries = 0;
            } else if (failed) {
                state = std::move(*failed);
            } else {
                return;
            }
            failed.reset();
        }
        bool ok = false;
        try {
            // A server that could not be reached is tried again a few seconds later, not at
            // every state.
            if (!connection_ && std::chrono::steady_clock::now() >= retry_after) {
                retry_after = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                if (is_postgres_target(target_)) connection_ = std::make_unique<PgStateConnection>(target_);
                else connection_ = std::make_unique<SqliteStateConnection>(target_);
            }
            if (connection_) {
                connection_->write(state);
                ok = true;
            }
        } catch (const DbError &) {
            if (connection_ && connection_->broken()) connection_.reset();
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (ok) {
            ++counts_.written;
        } else if (++tries < kTries && connection_) {
            failed = std::move(state);
        } else {
            ++counts_.failed;  // dropped: the next state says more
        }
    }
}

}  // namespace kivhost
