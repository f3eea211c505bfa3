// One libpq connection whose every wait has a bound: a connect, a statement, a wait for
// notifications. For the station's state row and the live page's reader, which must never
// hang on a server that accepts and never answers. libpq's C interface links with either C++
// library, so these work in a libc++ build too.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

typedef struct pg_conn PGconn;

namespace kivhost {

class PgLink {
  public:
    using Value = std::optional<std::string>;  // nullopt: NULL
    using Row = std::vector<Value>;

    // Connects within `bound`. Throws DbError (its message names `shown`, never a password).
    PgLink(const std::string &conninfo, const std::string &shown, std::chrono::milliseconds bound);
    ~PgLink();
    PgLink(const PgLink &) = delete;
    PgLink &operator=(const PgLink &) = delete;

    // One statement, its parameters as texts, its rows as texts. Throws DbError; after a
    // timeout or a lost connection the link is broken() and must be made anew.
    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params, std::chrono::milliseconds bound);
    // Waits up to `bound` for notifications (of channels LISTENed to); how many came. Throws
    // DbError when the connection is lost.
    int wait_notifications(std::chrono::milliseconds bound);
    bool broken() const { return broken_; }

  private:
    [[noreturn]] void fail(const std::string &doing, const std::string &why);
    bool wait_socket(bool for_write, std::chrono::steady_clock::time_point until);

    PGconn *c_ = nullptr;
    std::string shown_;
    bool broken_ = false;
};

}  // namespace kivhost
