// The results database in one SQLite file: every plan run appended in one transaction at the
// run's end, so that stats and limits can be drawn from a station's history. The schema and
// its versions are described in docs/results-db.md.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "results/results_store.h"

namespace kivhost {

// The schema version this kivhost migrates a database to (docs/results-db.md, "Versions").
constexpr int kResultsSchemaVersion = 6;

// A database's schema version and the oldest version that may still write it.
struct SchemaVersion {
    int version = 0;
    int min_writer = 0;
};

// $XDG_DATA_HOME/kivhost/results.sqlite, else ~/.local/share/kivhost/results.sqlite; empty
// when neither XDG_DATA_HOME nor HOME gives a folder.
std::string default_results_path();

// What the reading of the history hands from the items' reader to the measurements': what the
// series need of each item, in id order, in batches.
struct ItemInfo {
    long long id;
    uint32_t group, rank;  // the item's plan and name; its run's place in time
    int position;
    uint32_t subcmd;
    bool in_series;
};
struct ItemBatch {
    std::vector<ItemInfo> items;
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> new_groups;  // group, plan, item name
    std::vector<std::pair<uint32_t, std::string>> new_subcmds;
};
// A bounded queue of batches from one thread to another; either side may stop it.
class ItemFeed {
  public:
    static constexpr size_t kBatch = 4096;
    bool give(ItemBatch batch);  // false once stopped
    bool take(ItemBatch &batch);  // false at the end (or once stopped)
    void finish();
    void stop();
    void fail(std::exception_ptr error);
    void rethrow();  // the reader's exception, if it had one

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<ItemBatch> batches_;
    bool finished_ = false, stopped_ = false;
    std::exception_ptr error_;
};

// The yield of one item of one plan, as the items' reader counts it.
struct YieldGroup {
    ItemYield yield;
    uint32_t latest_rank = 0;
    // Per unit of the plan: the rank of its first and last counted run of the item, the top
    // bit set when that run passed.
    std::vector<uint32_t> first, last;
};

struct RunRow {
    long long id;
    uint32_t plan, unit, rank;
    bool interrupted;
};

// One open connection: WAL journal, a busy timeout and foreign keys on.
class SqliteStore : public ResultsStore {
  public:
    // For writing: creates the file (and, when `make_folder`, its folder) when missing, brings
    // its schema up to this version and checks what is cheap to check: the header, the schema
    // version and the tables it writes. It does not read the file's pages: a damaged page
    // found by an append is a DbError of kind kDamaged, and `kivhost db check` reads them all.
    // Throws DbError.
    static SqliteStore open_for_writing(const std::string &path, bool make_folder);
    // For reading: nullopt when the file does not exist (it is not created). A file that may
    // be written is brought up to this version; one that may only be read is read as it is.
    // Throws DbError for a file that is not a results database, or one of a newer version.
    // Without `bring_up_to_date` every file is opened read-only and read as it is (sync --from
    // leaves a station's file as its own kivhost wrote it).
    static std::optional<SqliteStore> open_for_reading(const std::string &path, bool bring_up_to_date = true);

    SqliteStore(SqliteStore &&other) noexcept;
    SqliteStore &operator=(SqliteStore &&) = delete;
    ~SqliteStore() override;

    const std::string &shown() const override { return path_; }
    bool append(const StoredRun &run) override;
    void append_alarm(const StoredAlarm &alarm) override;
    History history(const HistoryQuery &query) override;
    std::vector<SeenItem> board_items(const RunFilter &filter, const std::string &plan) override;
    std::vector<std::string> plan_names() override;
    UnitYield unit_yield(const RunFilter &filter) override;
    UnitLookup look_up_unit(const std::string &serial, const std::string &station) override;
    UnitHistory unit_history(const std::string &serial, size_t newest) override;
    FailureRanking failure_reasons(const RunFilter &filter, size_t top) override;
    FailingUnits failing_units(const RunFilter &filter, size_t most) override;
    LineAlarms line_alarms(const RunFilter &filter, size_t most) override;
    std::vector<YieldCell> yield_cells(const RunFilter &filter) override;

    // The run's rows inside a transaction the caller holds: the new run's id, or that of the
    // run of the same UUID already there. Throws DbError.
    long long append_rows(const StoredRun &run);
    // A stored run read back whole, for the spool to hand on; nullopt when there is none.
    std::optional<StoredRun> read_run(long long id);
    // The run and its rows removed, in one transaction.
    void remove_run(long long id);
    // The migration to schema 2: each run of schema 1 given its derived_run_uuid().
    void fill_run_uuids();
    // Every page of the file read and checked (PRAGMA integrity_check): the problems SQLite
    // names, at most `most` of them, each in one line; empty for a whole file. Throws DbError.
    std::vector<std::string> check_pages(size_t most);
    // SQL run as it is (the spool's own table); throws DbError.
    void exec(const char *sql, const char *doing);

    sqlite3 *handle() const { return db_; }
    const std::string &path() const { return path_; }
    int schema_version() const { return version_; }  // 0: an empty file, no schema yet

  private:
    SqliteStore(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    void configure();
    void migrate();
    void check_tables();  // throws DbError when a table an append writes is missing
    // Throws a DbError of kind kDamaged when `code` (the connection's last error when
    // negative) says the file is damaged; returns otherwise.
    void throw_if_damaged(int code = -1) const;
    SchemaVersion read_version();
    [[noreturn]] void fail(const std::string &doing) const;
    static void read_items(SqliteStore &db, const HistoryQuery &query, const std::vector<RunRow> &runs,
                           const std::vector<std::string> &plans, const std::vector<uint32_t> &units_of_plan,
                           long long first_item, ItemFeed &feed, std::vector<YieldGroup> &groups);

    sqlite3 *db_;
    std::string path_;
    int version_ = 0;
};

// A prepared statement, finalized when it goes out of scope. Errors name the database.
class Statement {
  public:
    Statement(const SqliteStore &db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const std::string &text);
    Statement &bind(int index, const char *text);  // NULL when null
    Statement &bind(int index, long long value);
    Statement &bind(int index, std::optional<double> value);  // NULL when unset or not finite
    Statement &bind(int index, std::optional<long long> value);  // NULL when unset
    Statement &bind_null(int index);
    Statement &bind_text_or_null(int index, const std::string &text);  // NULL when empty

    bool step();  // true while a row is ready
    void run();   // one step of a statement that returns no row
    void reset();

    bool is_null(int column) const;
    long long integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;  // empty for NULL
    const char *c_text(int column) const;  // "" for NULL; valid until the next step
    std::optional<double> optional_real(int column) const;
    std::optional<long long> optional_integer(int column) const;

  private:
    const SqliteStore &db_;
    sqlite3_stmt *stmt_ = nullptr;
};

}  // namespace kivhost
