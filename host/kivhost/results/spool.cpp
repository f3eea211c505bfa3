// The spool, a results file of its own with a table of the server each run waits for.
#include "results/spool.h"

#include <cstdlib>

#include "common/visible_text.h"
#include "results/results_db.h"

namespace kivhost {

namespace {

// Keeps runs in a SQLite results file, each with a row in `spooled` naming the server it waits
// for, and later hands them on. spool_target() turns a connection string into the password-free
// text stored there; every look-up compares that text exactly, so keep(), waiting() and forward()
// must be given the same form. keep() stores a run and its mark together, and forward() sends the
// marked runs by ascending run_id. note_refused() and refused_text() turn bad-data refusals into
// text for a person.
const char kSpoolTable[] = R"sql(
CREATE TABLE IF NOT EXISTS spooled (
  run_id INTEGER PRIMARY KEY REFERENCES runs(id) ON DELETE CASCADE,
  target TEXT NOT NULL,
  kept_at TEXT NOT NULL
))sql";

}  // namespace

// The folder part is kept up to and including the last slash: "/data/kivhost/results.sqlite" gives
// "/data/kivhost/spool.sqlite".
std::string default_spool_path() {
    std::string results = default_results_path();
    if (results.empty()) return "";
    return results.substr(0, results.rfind('/') + 1) + "spool.sqlite";
}

std::string spool_target(const std::string &db) {
    std::string shown = masked_target(db);
    // URI: "user:***@" loses its password part, "password=***" its parameter.
    for (size_t at; (at = shown.find(":***@")) != std::string::npos;) shown.erase(at, 4);
    // In a key=value string only the parameter goes and the blanks around it stay. In a URI one
    // separator goes with it: "?a=1&password=***&b=2" becomes "?a=1&b=2".
    for (size_t at; (at = shown.find("password=***")) != std::string::npos;) {
        size_t end = at + 12;
        if (at > 0 && (shown[at - 1] == '&' || shown[at - 1] == '?')) {
            if (end < shown.size() && shown[end] == '&') ++end;  // "?password=***&x" -> "?x"
            else if (shown[at - 1] == '&') --at;                  // "&password=***" at the end
        }
        shown.erase(at, end - at);
    }
    while (!shown.empty() && (shown.back() == ' ' || shown.back() == '?')) shown.pop_back();
    // A password that came first leaves a blank behind: "password=*** host=db1" ends as
    // "host=db1".
    size_t first = shown.find_first_not_of(' ');
    return first == std::string::npos ? "" : shown.substr(first);
}

std::string run_label(const StoredRun &run) {
    std::string label = "run " + run.uuid + " (";
    if (!run.serial.empty()) label += "serial " + visible(run.serial) + ", ";
    return label + "started " + run.started_at + ")";
}

void note_refused(Forwarded &done, const StoredRun &run, const DbError &why) {
    // "cannot write results database '...': invalid byte sequence ...": the reason alone.
    std::string text = why.what();
    // The last "': " ends the prefix; a message without one is kept whole.
    size_t at = text.rfind("': ");
    ++done.refused;
    done.refused_runs.push_back(run_label(run) + ": " + (at == std::string::npos ? text : text.substr(at + 3)));
}

std::string refused_text(const Forwarded &done, const char *where) {
    if (done.refused_runs.empty()) return "";
    std::string out = "; " + std::to_string(done.refused_runs.size()) +
                      (done.refused_runs.size() == 1 ? " run refused as bad data stays " : " runs refused as bad data stay ") +
                      where + ": ";
    for (size_t k = 0; k < done.refused_runs.size(); ++k) out += (k ? "; " : "") + done.refused_runs[k];
    return out;
}

// The empty path is what default_spool_path() returns when there is no default folder, so it is
// refused before anything is opened.
Spool::Spool(const std::string &path) : path_(path) {
    if (path.empty()) throw DbError("no spool for the run: neither XDG_DATA_HOME nor HOME is set");
    db_ = std::make_unique<SqliteStore>(SqliteStore::open_for_writing(path, true));
    db_->exec(kSpoolTable, "open");
}

const std::string &Spool::path() const { return path_; }

// The write lock is taken at BEGIN, before any row is written. Run and mark commit together: a run
// stored without its mark would never be found by forward().
size_t Spool::keep(const StoredRun &run, const std::string &target) {
    db_->exec("BEGIN IMMEDIATE", "write");
    try {
        long long id = db_->append_rows(run);
        Statement mark(*db_, "INSERT OR IGNORE INTO spooled (run_id, target, kept_at) VALUES (?1, ?2, ?3)");
        mark.bind(1, id).bind(2, target).bind(3, db_time(std::chrono::system_clock::now()));
        mark.run();
        db_->exec("COMMIT", "write");
    } catch (...) {
        // Called on the raw handle with its result ignored, so that a failing rollback cannot
        // replace the error being rethrown.
        sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return waiting(target);
}

size_t Spool::waiting(const std::string &target) {
    Statement q(*db_, "SELECT count(*) FROM spooled WHERE target = ?1");
    q.bind(1, target);
    return q.step() ? static_cast<size_t>(q.integer(0)) : 0;
}

// Ordered by each server's oldest waiting run: run 1 for B, 2 for A and 3 for B give B, A.
std::vector<std::string> Spool::targets() {
    Statement q(*db_, "SELECT target FROM spooled GROUP BY target ORDER BY min(run_id)");
    std::vector<std::string> out;
    while (q.step()) out.push_back(q.text(0));
    return out;
}

// The ids are collected first, so the query is over before the loop deletes rows from the table it
// reads. Counts add to what `done` already holds.
Forwarded Spool::forward(ResultsStore &to, const std::string &target, Forwarded &done) {
    std::vector<long long> ids;
    {
        Statement q(*db_, "SELECT run_id FROM spooled WHERE target = ?1 ORDER BY run_id");
        q.bind(1, target);
        while (q.step()) ids.push_back(q.integer(0));
    }
    for (long long id : ids) {
        std::optional<StoredRun> run = db_->read_run(id);
        if (run) {
            // Appended before it leaves the spool: a crash in between sends it again, and the
            // server keeps it once under its UUID.
            try {
                if (to.append(*run)) ++done.sent;
                else ++done.already;
            } catch (const DbError &e) {
                // Any other failure ends the loop with this run and the later ones still spooled;
                // `done` keeps its counts, but its `waiting` is not refreshed.
                if (e.kind() != DbError::Kind::kBadData) throw;
                // A run the server will never take stays, and does not hold up the others.
                note_refused(done, *run, e);
                continue;
            }
        }
        // Reached for a run just sent and for one the server already had, but not for a refused
        // one. Of three runs, one of each kind, only the refused one is left and `waiting` is 1.
        db_->remove_run(id);
    }
    done.waiting = waiting(target);
    return done;
}

}  // namespace kivhost
