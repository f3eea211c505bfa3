// The spool: runs that could not reach their server wait in a SQLite results file beside the
// default database (spool.sqlite), each with the server it is for, until the next run or
// `kivhost sync` hands them on, oldest first, exactly once.
#pragma once

#include <string>
#include <vector>

#include "results/results_store.h"

namespace kivhost {

// $XDG_DATA_HOME/kivhost/spool.sqlite (or under ~/.local/share); empty without either.
std::string default_spool_path();

// The server a run waits for, as the spool keeps it: the connection string without its
// password (libpq finds that again in PGPASSFILE, or it is given anew).
std::string spool_target(const std::string &db);

struct Forwarded {
    size_t sent = 0;     // appended now
    size_t already = 0;  // were there already (a retry after a lost answer)
    size_t refused = 0;  // the server refused as bad data: they stay in the spool
    size_t waiting = 0;  // still in the spool for this server
};

class Spool {
  public:
    // Opens (creating when missing) the spool at `path`. Throws DbError.
    explicit Spool(const std::string &path);

    // Keeps the run, whole, for `target`; returns how many now wait for it. Throws DbError.
    size_t keep(const StoredRun &run, const std::string &target);
    // Hands on the runs waiting for `target` to `to`, oldest first; each leaves the spool only
    // once the server has it. Stops at the first failure, which it throws (DbError) after
    // counting what was sent in `done`.
    Forwarded forward(ResultsStore &to, const std::string &target, Forwarded &done);
    size_t waiting(const std::string &target);
    // Every server runs wait for.
    std::vector<std::string> targets();
    const std::string &path() const;

  private:
    std::string path_;
    std::unique_ptr<class SqliteStore> db_;
};

}  // namespace kivhost
