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
    std::vector<std::string> refused_runs;  // each as run_label() names it, with the server's reason
    size_t waiting = 0;  // still in the spool for this server
};

// A run as a person finds it again: "run 3f0c... (serial P21, started 2026-12-23T06:43:40.041Z)",
// its texts with control characters and bytes that are no UTF-8 made visible.
std::string run_label(const StoredRun &run);

// A run the server refused as bad data counted in `done`, named with the server's reason.
void note_refused(Forwarded &done, const StoredRun &run, const DbError &why);

// The refused runs of `done` as the end of a line: "; 1 run refused as bad data stays in the
// spool: run ... (...): invalid byte sequence ...", empty for none.
std::string refused_text(const Forwarded &done, const char *where);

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
