// The results database: every plan run appended to one SQLite file, in one transaction at
// the run's end, so that stats and limits can be drawn from a line's history. The schema and
// its versions are described in docs/results-db.md.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "report/run_model.h"

namespace kivhost {

// The schema version this kivhost writes and reads (PRAGMA user_version).
constexpr int kResultsSchemaVersion = 1;

// A database that could not be opened, read or written; the message names the file and the
// reason, in one line.
class DbError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// $XDG_DATA_HOME/kivhost/results.sqlite, else ~/.local/share/kivhost/results.sqlite; empty
// when neither XDG_DATA_HOME nor HOME gives a folder.
std::string default_results_path();

// One open connection: WAL journal, a busy timeout and foreign keys on.
class ResultsDb {
  public:
    // For writing: creates the file (and, when `make_folder`, its folder) when missing, brings
    // its schema up to this version and refuses a damaged one (PRAGMA quick_check). Throws
    // DbError.
    static ResultsDb open_for_writing(const std::string &path, bool make_folder);
    // For reading: nullopt when the file does not exist (it is not created). Throws DbError
    // for a file that is not a results database, or one of a newer version.
    static std::optional<ResultsDb> open_for_reading(const std::string &path);

    ResultsDb(ResultsDb &&other) noexcept;
    ResultsDb &operator=(ResultsDb &&) = delete;
    ~ResultsDb();

    // The run, its items, measurements and stream figures, in one transaction. Returns the
    // run's id. Throws DbError; the database is then as it was.
    long long append(const PlanRun &run);

    sqlite3 *handle() const { return db_; }
    const std::string &path() const { return path_; }
    int schema_version() const { return version_; }  // 0: an empty file, no schema yet

  private:
    ResultsDb(sqlite3 *db, std::string path) : db_(db), path_(std::move(path)) {}
    void configure();
    void migrate();
    void check_pages();  // PRAGMA quick_check; throws DbError for a damaged file
    int read_version();
    [[noreturn]] void fail(const std::string &doing) const;

    sqlite3 *db_;
    std::string path_;
    int version_ = 0;
};

// A prepared statement, finalized when it goes out of scope. Errors name the database.
class Statement {
  public:
    Statement(const ResultsDb &db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, const std::string &text);
    Statement &bind(int index, const char *text);  // NULL when null
    Statement &bind(int index, long long value);
    Statement &bind(int index, std::optional<double> value);  // NULL when unset or not finite
    Statement &bind_null(int index);
    Statement &bind_text_or_null(int index, const std::string &text);  // NULL when empty

    bool step();  // true while a row is ready
    void run();   // one step of a statement that returns no row
    void reset();

    bool is_null(int column) const;
    long long integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<double> optional_real(int column) const;

  private:
    const ResultsDb &db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// "2026-12-23T06:12:03.123Z", the form every time in the database takes.
std::string db_time(std::chrono::system_clock::time_point at);

}  // namespace kivhost
