// The database a plan run goes to.
#include "results/database_output.h"

#include <filesystem>

#include "common/errors.h"
#include "record/stored_run.h"
#include "results/results_db.h"
#include "results/spool.h"

namespace kivhost {

std::string database_path(const std::string &given) {
    if (!given.empty()) return given;
    std::string path = default_results_path();
    if (path.empty()) throw DbError("no results database: neither XDG_DATA_HOME nor HOME is set; name one with --db");
    return path;
}

std::string runs_text(size_t n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); }

namespace {

// The spool's runs for this server handed on; a notice of what was sent. Throws DbError.
void forward_spool(ResultsStore &store, const std::string &db, const std::function<void(const std::string &)> &tell) {
    std::string spool_path = default_spool_path();
    if (spool_path.empty() || !std::filesystem::exists(spool_path)) return;
    Spool spool(spool_path);
    std::string target = spool_target(db);
    if (spool.waiting(target) == 0) return;
    Forwarded done;
    try {
        spool.forward(store, target, done);
    } catch (const DbError &) {
        if (done.sent) tell("sent " + runs_text(done.sent) + " from the spool to '" + store.shown() + "' before it failed");
        throw;
    }
    tell("sent " + runs_text(done.sent) + " from the spool to '" + store.shown() + "'" +
         (done.already ? " (" + runs_text(done.already) + " already there)" : "") + refused_text(done, "in the spool"));
}

}  // namespace

std::optional<DatabaseOutput> DatabaseOutput::open(const DbChoice &choice, Tell tell) {
    if (choice.none) return std::nullopt;
    DatabaseOutput results;
    results.tell_ = std::move(tell);
    results.db_ = database_path(choice.db);
    try {
        // The default folder is made when missing; a folder named with --db must exist.
        results.store_ = open_store_for_writing(results.db_, choice.db.empty());
    } catch (const DbError &e) {
        // A server that cannot be reached, or whose connection is lost before the schema is
        // checked: the station goes on testing; the run goes to the spool at its end unless
        // the server is back by then. So does a file found damaged.
        if (!e.spoolable() && e.kind() != DbError::Kind::kDamaged) throw;
        results.unreachable_ = e.what();
    }
    return results;
}

bool DatabaseOutput::store(const PlanRun &run) {
    const Tell &tell = tell_;
    StoredRun stored = stored_run(run);
    stored.report_path = report_;
    std::string why = unreachable_;
    bool spoolable = !why.empty();
    if (!store_ && is_postgres_target(db_)) {
        try {
            store_ = open_store_for_writing(db_, false);
            why.clear();
            spoolable = false;
        } catch (const DbError &e) {
            why = e.what();
            spoolable = e.spoolable();
        }
    }
    if (store_) {
        try {
            store_->append(stored);
            // The run has landed: the spool's runs for this server go after it. A spool that
            // cannot be read or written now is a warning; the runs in it wait for the next.
            if (is_postgres_target(db_)) {
                try {
                    forward_spool(*store_, db_, tell);
                } catch (const std::exception &e) {
                    tell(std::string("warning: the run is stored, but the spool's runs were not sent: ") + e.what());
                }
            }
            return true;
        } catch (const DbError &e) {
            why = e.what();
            // Bad data would fail again on the server: it is told, not spooled. A file found
            // damaged is no reason to lose the run or hold the unit: the run waits in the spool
            // until the file is repaired or replaced.
            spoolable = (is_postgres_target(db_) && e.kind() != DbError::Kind::kBadData) ||
                        e.kind() == DbError::Kind::kDamaged;
        }
    }
    if (!spoolable) {
        tell(why);
        return false;
    }
    try {
        Spool spool(default_spool_path());
        size_t waiting = spool.keep(stored, spool_target(db_));
        tell(why + "; the run waits in the spool '" + spool.path() + "' (" + runs_text(waiting) +
             " for " + std::string(is_postgres_target(db_) ? "this server" : "this file") +
             "; kivhost sync sends them)");
        return true;
    } catch (const DbError &e) {
        tell(why + "; and the spool cannot take the run: " + e.what());
        return false;
    }
}

ResultsStore *DatabaseOutput::store_now(std::string &why) {
    if (!store_ && is_postgres_target(db_)) {
        try {
            store_ = open_store_for_writing(db_, false);
            unreachable_.clear();
        } catch (const DbError &e) {
            why = e.what();
            return nullptr;
        }
    }
    if (!store_) why = unreachable_;
    return store_.get();
}

}  // namespace kivhost
