// `kivhost sync`.
#include "commands/sync_command.h"

#include <cstdio>
#include <filesystem>

#include "commands/query_common.h"
#include "common/errors.h"
#include "results/database_output.h"
#include "results/results_db.h"
#include "results/spool.h"

namespace kivhost {

// Sends stored runs to PostgreSQL in one of two modes. With `from`, it reads a SQLite results file
// in id order and appends each run to the server named by `db`; otherwise it opens the spool and
// forwards what waits for `db`, or for every target the spool lists. Both modes count runs in a
// Forwarded as sent, already there or refused, and build their messages from those counts. A
// refused run or a failed append ends in kExitOutputFailed.
int command_sync(const SyncOptions &options) {
    auto tell = [](const std::string &line) { std::printf("%s\n", line.c_str()); };
    if (!options.from.empty()) {
        if (options.db.empty() || !is_postgres_target(options.db))
            throw InputError("sync --from: name the server to send the runs to with --db postgresql://...");
        std::unique_ptr<ResultsStore> opened;
        try {
            if (is_postgres_target(options.from)) throw InputError("sync --from: a station's SQLite results file");
            // Read as it is: the station's own kivhost may be older and keep writing it.
            auto file = SqliteStore::open_for_reading(options.from, false);
            if (file) opened = std::make_unique<SqliteStore>(std::move(*file));
        } catch (const DbError &e) {
            // A source that cannot be opened is a mistake in the command, so it leaves as
            // InputError and not as a failed output.
            throw InputError(e.what());
        }
        // The cast holds because only a SqliteStore is ever put in `opened`; when no file was
        // found the pointer stays null and the next check reports it.
        auto *from = static_cast<SqliteStore *>(opened.get());
        if (!from) throw InputError("no results database '" + options.from + "'");
        std::unique_ptr<ResultsStore> to = open_store_for_writing(options.db, false);
        std::vector<long long> ids;
        {
            // The ids are gathered first and the statement closed with this block, so no query is
            // still open on the store while read_run uses it.
            Statement q(*from, "SELECT id FROM runs ORDER BY id");
            while (q.step()) ids.push_back(q.integer(0));
        }
        Forwarded done;
        for (long long id : ids) {
            auto run = from->read_run(id);
            if (!run) continue;
            try {
                (to->append(*run) ? done.sent : done.already)++;
            } catch (const DbError &e) {
                if (e.kind() != DbError::Kind::kBadData) {
                    std::fflush(stdout);
                    // The failing run is in no counter yet, so it falls under "not": of 10 runs
                    // with 4 sent, 1 already there and 1 refused, 4 are reported.
                    std::fprintf(stderr, "kivhost: %s (%s sent, %s of '%s' not)\n", e.what(), runs_text(done.sent).c_str(),
                                 runs_text(ids.size() - done.sent - done.already - done.refused).c_str(),
                                 options.from.c_str());
                    return kExitOutputFailed;
                }
                // A run the server never takes does not hold up the runs after it.
                note_refused(done, *run, e);
            }
        }
        tell("sent " + runs_text(done.sent) + " from '" + options.from + "' to '" + to->shown() + "'" +
             (done.already ? " (" + runs_text(done.already) + " already there)" : "") +
             refused_text(done, "unsent"));
        int out = flushed();
        return done.refused ? kExitOutputFailed : out;
    }
    std::string spool_path = default_spool_path();
    if (spool_path.empty()) throw InputError("no spool: neither XDG_DATA_HOME nor HOME is set");
    if (!std::filesystem::exists(spool_path)) {
        tell("the spool is empty");
        return flushed();
    }
    Spool spool(spool_path);
    std::vector<std::string> targets;
    if (!options.db.empty()) {
        if (!is_postgres_target(options.db)) throw InputError("sync --db: the spool holds runs for PostgreSQL servers only");
        targets.push_back(options.db);
    } else {
        targets = spool.targets();
    }
    int code = 0;
    size_t none_waiting = 0;
    for (const std::string &db : targets) {
        // The spool is asked by this key, while the connection below is opened with `db` itself.
        std::string target = spool_target(db);
        if (spool.waiting(target) == 0) {
            ++none_waiting;
            continue;
        }
        // Declared outside the try so that the handler can still tell how many runs went out
        // before the failure.
        Forwarded done;
        try {
            std::unique_ptr<ResultsStore> to = open_store_for_writing(db, false);
            spool.forward(*to, target, done);
            tell("sent " + runs_text(done.sent) + " to '" + to->shown() + "'" +
                 (done.already ? " (" + runs_text(done.already) + " already there)" : "") +
                 refused_text(done, "in the spool"));
            if (done.refused) code = kExitOutputFailed;
        } catch (const DbError &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "kivhost: %s (%s sent, %s still waiting)\n", e.what(), runs_text(done.sent).c_str(),
                         runs_text(spool.waiting(target)).c_str());
            // Only the status is kept, and the loop goes on: one failing server does not hold up
            // the others.
            code = kExitOutputFailed;
        }
    }
    if (targets.empty() || none_waiting == targets.size()) tell("the spool is empty");
    int out = flushed();
    // A failed delivery outranks the status of standard output.
    return code ? code : out;
}

}  // namespace kivhost
