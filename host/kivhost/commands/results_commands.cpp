// `kivhost stats`, `kivhost limits` and `kivhost sync`, and the database a plan run goes to.
#include "commands/results_commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "judge/outcome.h"
#include "common/atomic_file.h"
#include "common/output_paths.h"
#include "common/visible_text.h"
#include "commands/limits_plan.h"
#include "input/parameter_keys.h"
#include "results/results_db.h"
#include "results/results_stats.h"
#include "results/spool.h"
#include "common/text_table.h"

namespace kivhost {

namespace {

using nlohmann::json;

// Keeps finished plan runs in the results database and reads them back as yields, measurement
// statistics and proposed limits. RunResults::open connects before testing and store saves at the
// end; when a PostgreSQL server fails, the run goes to a local spool, which the next successful
// store or command_sync hands on. command_stats and command_limits take the same path: filter_of,
// open_query_db, check_plan_exists, read_history, then JSON or text. DbError carries the choice
// between cases: a server's failure stays a DbError for the query commands, a file's becomes an
// InputError.
json number_or_null(std::optional<double> v) {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

// "-" for NaN: no value.
std::string number_text(double v, const char *format = "%.6g") {
    if (!std::isfinite(v)) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

std::string number_text(std::optional<double> v, const char *format = "%.6g") {
    return number_text(v.value_or(std::nan("")), format);
}

// Hides a statistic that has too few values behind it: a standard deviation with count 1 and
// needed 2 becomes NaN, which number_text prints as "-".
double if_counted(size_t count, size_t needed, double v) { return count >= needed ? v : std::nan(""); }

std::string percent_text(size_t part, size_t whole) {
    // No units means no yield, shown as "-" and not as 0 %, and it keeps the division below from
    // dividing by zero. 19 of 20 gives "95.0 %".
    if (whole == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buffer;
}

// The JSON counterpart of percent_text: a plain fraction, so 3 of 4 is 0.75, and nothing at all
// for an empty whole, which number_or_null writes as null.
std::optional<double> share(size_t part, size_t whole) {
    if (whole == 0) return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

// A given name is returned untouched, be it a file or a server; only an empty one falls back to
// the default file. Throws DbError when there is no default, so callers that want an InputError
// must call it inside their try.
std::string resolve_path(const std::string &given) {
    if (!given.empty()) return given;
    std::string path = default_results_path();
    if (path.empty()) throw DbError("no results database: neither XDG_DATA_HOME nor HOME is set; name one with --db");
    return path;
}

// The share of a series' values near a limit; none without limits or values.
std::optional<double> near_share(const MeasurementSeries &s) {
    // One limit is enough for a share. With 60 values of which 3 are near, the result is 0.05.
    if (s.spread.count == 0 || (!s.limits.low && !s.limits.high)) return std::nullopt;
    return static_cast<double>(s.near) / static_cast<double>(s.spread.count);
}

std::string label(const std::string &plan, const std::string &item) { return plan + ": " + item; }

bool any_filter(const RunFilter &f) {
    return !f.plan.empty() || !f.since.empty() || !f.until.empty() || !f.station.empty() || !f.line.empty();
}


// --plan that names no plan of the database is a typo, not an empty history: refused with the
// plans there are.
void check_plan_exists(ResultsStore &db, const std::string &plan) {
    if (plan.empty()) return;
    std::vector<std::string> plans;
    try {
        plans = db.plan_names();
    } catch (const DbError &e) {
        if (is_postgres_target(db.shown())) throw;
        throw InputError(e.what());
    }
    if (std::find(plans.begin(), plans.end(), plan) != plans.end()) return;
    std::string message = "--plan: no plan '" + visible(plan) + "' in '" + db.shown() + "'";
    // The nearest name is offered only when closest_key finds one; the full list of plans follows
    // in either case.
    if (auto near = closest_key(plan, plans)) message += " (did you mean '" + visible(*near) + "'?)";
    std::string list;
    for (const std::string &p : plans) list += (list.empty() ? "" : ", ") + visible(p);
    throw InputError(message + (plans.empty() ? "; it holds no run" : "; its plans: " + list));
}

// The limit key of a board test's measurement: "x" -> x_min_limit, "value" -> min_limit.
std::string limit_key(const std::string &measurement, const char *bound) {
    std::string prefix = measurement == "value" ? "" : measurement + "_";
    return prefix + bound + "_limit";
}

// One measurement's proposed window. The pointer leads into the history's series vector, so that
// vector must outlive the proposals and must not grow while they are in use.
struct Proposal {
    const MeasurementSeries *series;
    Spread spread;
    // All four are set together, which is why the code below tests low alone before it reads the
    // others.
    std::optional<double> low, high, p_low, p_high;  // unset with fewer than two values
    // Decided on the limits as written, not on the doubles: bounds that differ slightly but come
    // out as the same text count as zero width. With --force it stays false, so such a window is
    // written.
    bool zero_width = false;  // a window of zero width, not written without --force
};

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A parameter as the plan had it: a plain decimal number bare, anything else quoted.
std::string toml_value(const std::string &text) {
    // Starts past a leading minus, provided something follows it. The first character must then be
    // a digit, and a leading 0 may only stand alone or before a point: "0" and "-0.5" stay bare,
    // "007" is quoted.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0, digits = 0, dots = 0;
    bool plain = i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
                 !(text[i] == '0' && i + 1 < text.size() && text[i + 1] != '.');
    // Allows one point, and only with something after it. "3.25" stays bare, while "5.", "1.2.3"
    // and "1e5" are quoted.
    for (; plain && i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) ++digits;
        else if (text[i] == '.' && dots++ == 0 && i + 1 < text.size()) continue;
        else plain = false;
    }
    return plain && digits > 0 ? text : toml_string(text);
}

// Keeps the number a TOML float: 30 prints as "30", which TOML would read as an integer, so it
// becomes "30.0". Text that already has a point or an exponent is left alone.
std::string limit_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    std::string text = buffer;
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Builds the whole plan file as text: each item with its recorded parameters, overlaid with the
// proposed limits. Proposals are matched by item name alone, which works because command_limits
// refuses to write a plan from the series of several plans.
std::string plan_text(const std::string &plan, const std::vector<SeenItem> &items,
                      const std::vector<Proposal> &proposals) {
    std::string out = "# The board tests of plan " + toml_string(plan) +
                      " with the limits kivhost limits --from-passing proposed.\nname = " + toml_string(plan) + "\n";
    for (const SeenItem &item : items) {
        // A map, so that a proposed limit replaces the recorded one under the same key. TOML does
        // not allow a key twice in one table.
        std::map<std::string, std::string> params;
        // Parsing with exceptions off returns a discarded value for bad JSON. That is no object,
        // so the next line turns it into an empty one and the item is written without recorded
        // parameters.
        json given = json::parse(item.params, nullptr, false);
        if (!given.is_object()) given = json::object();
        for (const auto &[key, value] : given.items())
            params[key] = toml_value(value.is_string() ? value.get<std::string>() : value.dump());
        for (const Proposal &p : proposals) {
            // Without a proposal, or with one of zero width, the item's recorded limits stay in
            // params as they were. Otherwise both bounds are written, even if the item had only
            // one or none.
            if (p.series->item != item.name || !p.low || p.zero_width) continue;
            params[limit_key(p.series->name, "min")] = written_limit(*p.low, LimitSide::Low);
            params[limit_key(p.series->name, "max")] = written_limit(*p.high, LimitSide::High);
        }
        out += "\n[[item]]\nname = " + toml_string(item.name) + "\nsubcmd = " + toml_string(item.subcmd) + "\n";
        for (const Proposal &p : proposals) {
            // Caveats are written only for measurements of this item that have a proposal; the
            // empty string stands for nothing to say.
            std::string caveat = p.series->item == item.name && p.low ? proposal_caveat(p.spread.count, p.spread.sd()) : "";
            if (!caveat.empty()) out += "# " + visible(p.series->name) + ": proposed " + caveat + "\n";
            if (p.series->item == item.name && p.zero_width)
                out += "# " + visible(p.series->name) + ": keeps its limits: the proposal is a window of zero width "
                       "(--force writes it)\n";
        }
        if (item.expect == "fail") out += "expect = \"fail\"\n";
        if (item.timeout) out += "timeout = " + limit_text(*item.timeout) + "\n";
        // Must follow name, subcmd, expect and timeout: in TOML, keys after a table header belong
        // to that table, so one written later would become a parameter.
        out += "[item.params]\n";
        for (const auto &[key, value] : params) {
            // TOML takes a key without quotes only if it consists of letters, digits, underscores
            // and dashes and is not empty; other keys are written as strings.
            bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '_' || c == '-';
            });
            out += (bare ? key : toml_string(key)) + " = " + value + "\n";
        }
    }
    return out;
}

// The first row of stats: the units' yield, the runs, the bench runs apart.
std::string unit_yield_line(const UnitYield &y) {
    // For 20 units over 23 runs the line begins "units 20, 23 runs: ". Bench runs are added at the
    // end only when there are some.
    std::string line = "units " + std::to_string(y.units) + ", " + std::to_string(y.runs) + (y.runs == 1 ? " run" : " runs") +
                       ": " + yield_text(y.units, y.first_passed, y.finally_passed);
    if (y.bench_runs)
        line += "; " + std::to_string(y.bench_runs) + (y.bench_runs == 1 ? " bench run" : " bench runs") +
                " without a serial, not in unit yield";
    return line;
}

json unit_yield_json(const UnitYield &y) {
    // With no units both yields are null, not 0, because share returns nothing for an empty whole.
    return {{"units", y.units},
            {"first_passed", y.first_passed},
            {"finally_passed", y.finally_passed},
            {"first_pass_yield", number_or_null(share(y.first_passed, y.units))},
            {"final_yield", number_or_null(share(y.finally_passed, y.units))},
            {"runs", y.runs},
            {"bench_runs", y.bench_runs}};
}

}  // namespace

// Standard output written, or the status that says it was not.
int flushed() {
    // Both tests are needed: the flush shows an error that buffering held back, ferror one left by
    // an earlier printf.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kivhost: cannot write standard output\n");
        return kExitOutputFailed;
    }
    return 0;
}

// Names from the database are shown with their control characters made visible.
void print_lines(std::vector<std::vector<std::string>> rows) {
    // Done before columns arranges the cells, so the arrangement fits the text that is printed.
    // Lines printed without this function must call visible themselves.
    for (auto &row : rows)
        for (std::string &cell : row) cell = visible(cell);
    for (const std::string &line : columns(rows)) std::printf("%s\n", line.c_str());
}

std::unique_ptr<ResultsStore> open_query_db(const QueryOptions &options) {
    // Lives outside the try so that the handler can ask whether the failing target was a server.
    std::string path;
    try {
        path = resolve_path(options.db);
        auto db = open_store_for_reading(path);
        // A null store means the file is missing, which is told apart from one that exists but
        // cannot be read.
        if (!db) throw InputError("no results database '" + path + "' (kivhost plan writes one; --db names another)");
        return db;
    } catch (const DbError &e) {
        // A server that refuses or cannot be reached is no bad input: exit status 3.
        if (is_postgres_target(path)) throw;
        throw InputError(e.what());
    }
}

History read_history(ResultsStore &db, const QueryOptions &options, const HistoryQuery &query) {
    try {
        return db.history(query);
    } catch (const DbError &e) {
        // A file that cannot be read is bad input; a server that fails is exit status 3.
        if (is_postgres_target(resolve_path(options.db))) throw;
        throw InputError(e.what());
    }
}

RunFilter filter_of(const QueryOptions &options) {
    RunFilter filter;
    filter.plan = options.plan;
    filter.station = options.station;
    filter.line = options.line;
    // Each tuple carries the addresses of an option and its filter field, so both times go through
    // the same parsing. An empty option leaves its field empty, which sets no bound.
    for (auto [given, into, option] : {std::tuple{&options.since, &filter.since, "--since"},
                                       std::tuple{&options.until, &filter.until, "--until"}}) {
        if (given->empty()) continue;
        auto at = parse_utc_time(*given);
        if (!at)
            throw InputError(std::string(option) + " '" + *given +
                             "' is no date (YYYY-MM-DD) or UTC time (YYYY-MM-DDTHH:MM[:SS][Z])");
        *into = *at;
    }
    // The parsed times are compared, so the two options may be typed in different forms. The same
    // moment for both is refused, since no run could lie between them.
    if (!filter.since.empty() && !filter.until.empty() && filter.until <= filter.since)
        throw InputError("--until '" + options.until + "' is not after --since '" + options.since + "'");
    return filter;
}

// Returns nothing when the choice is to keep no results. Otherwise the result may hold no store
// yet: a server that cannot be reached is remembered in unreachable_ and tried again by store or
// store_now.
std::optional<RunResults> RunResults::open(const DbChoice &choice, Tell tell) {
    if (choice.none) return std::nullopt;
    RunResults results;
    results.tell_ = std::move(tell);
    // Outside the try on purpose or not, its DbError goes straight to the caller: without a name
    // for the database there is nothing to try again later.
    results.db_ = resolve_path(choice.db);
    try {
        // The default folder is made when missing; a folder named with --db must exist.
        results.store_ = open_store_for_writing(results.db_, choice.db.empty());
    } catch (const DbError &e) {
        // Only an unreachable server is put up with. Any other failure to open is thrown to the
        // caller at once, not held back until the run is to be stored.
        if (e.kind() != DbError::Kind::kUnreachable) throw;
        // The station goes on testing; the run goes to the spool at its end unless the server
        // is back by then.
        results.unreachable_ = e.what();
    }
    return results;
}

namespace {

std::string runs_text(size_t n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); }

// The spool's runs for this server handed on; a notice of what was sent. Throws DbError.
void forward_spool(ResultsStore &store, const std::string &db, const std::function<void(const std::string &)> &tell) {
    std::string spool_path = default_spool_path();
    // Having no spool path or no spool file is the same as having nothing to send, so it returns
    // without a notice.
    if (spool_path.empty() || !std::filesystem::exists(spool_path)) return;
    Spool spool(spool_path);
    std::string target = spool_target(db);
    if (spool.waiting(target) == 0) return;
    // Filled in by reference while runs are sent, so the counts are still there after a throw and
    // the handler can tell what got through.
    Forwarded done;
    try {
        // On failure the error is thrown again after the notice, so the caller knows not to treat
        // the server as working.
        spool.forward(store, target, done);
    } catch (const DbError &) {
        if (done.sent) tell("sent " + runs_text(done.sent) + " from the spool to '" + store.shown() + "' before it failed");
        throw;
    }
    tell("sent " + runs_text(done.sent) + " from the spool to '" + store.shown() + "'" +
         (done.already ? " (" + runs_text(done.already) + " already there)" : "") +
         (done.refused ? "; " + runs_text(done.refused) + " refused as bad data stay in the spool" : ""));
}

}  // namespace

// Tries up to three places in turn: the store already open, a server opened anew if it was away at
// the start, and the spool. True means the run is in the database or in the spool; false means it
// is in neither, and tell has been given the reason.
bool RunResults::store(const PlanRun &run) {
    const Tell &tell = tell_;
    StoredRun stored = stored_run(run);
    stored.report_path = report_;
    std::string why = unreachable_;
    // A reason left by open means the server was unreachable, a case the spool is meant for. The
    // attempts below replace this verdict with their own.
    bool spoolable = !why.empty();
    if (!store_ && is_postgres_target(db_)) {
        try {
            store_ = open_store_for_writing(db_, false);
            why.clear();
            spoolable = false;
        } catch (const DbError &e) {
            why = e.what();
            // Only a server that is away or a connection that broke may take the run later. Any
            // other refusal is told and the run is not spooled.
            spoolable = e.kind() == DbError::Kind::kUnreachable || e.kind() == DbError::Kind::kLost;
        }
    }
    if (store_) {
        try {
            // Waiting runs go ahead of this one. If forwarding throws, append is skipped and the
            // handler below decides about the new run by the same error, so it normally joins the
            // others in the spool.
            if (is_postgres_target(db_)) forward_spool(*store_, db_, tell);
            store_->append(stored);
            return true;
        } catch (const DbError &e) {
            why = e.what();
            // Bad data would fail again on the server: it is told, not spooled.
            spoolable = is_postgres_target(db_) && e.kind() != DbError::Kind::kBadData;
        }
    }
    // Failures to append to a SQLite file end here as well, since the handler above marks only
    // PostgreSQL targets as spoolable.
    if (!spoolable) {
        tell(why);
        return false;
    }
    try {
        Spool spool(default_spool_path());
        // Filed under spool_target, the same key that forward_spool and command_sync look up. A
        // different key here would leave the run waiting unfound.
        size_t waiting = spool.keep(stored, spool_target(db_));
        tell(why + "; the run waits in the spool '" + spool.path() + "' (" + runs_text(waiting) +
             " for this server; kivhost sync sends them)");
        return true;
    } catch (const DbError &e) {
        tell(why + "; and the spool cannot take the run: " + e.what());
        return false;
    }
}

// Gives the store to a caller that needs it before the run ends, opening a server that was away.
// The pointer is borrowed: this object keeps ownership. On null, why holds the reason; on success,
// why is left as it was.
ResultsStore *RunResults::store_now(std::string &why) {
    if (!store_ && is_postgres_target(db_)) {
        try {
            store_ = open_store_for_writing(db_, false);
            // The old reason no longer holds; left in place, store would begin from it as if the
            // server were still away.
            unreachable_.clear();
        } catch (const DbError &e) {
            why = e.what();
            return nullptr;
        }
    }
    if (!store_) why = unreachable_;
    return store_.get();
}

// Two jobs: with --from, copies each run of a station's SQLite file to a server; without it, sends
// the spool's runs to one named server or to every server it holds runs for.
int command_sync(const SyncOptions &options) {
    auto tell = [](const std::string &line) { std::printf("%s\n", line.c_str()); };
    if (!options.from.empty()) {
        // The target must be named and be a server; there is no default to fall back on here.
        if (options.db.empty() || !is_postgres_target(options.db))
            throw InputError("sync --from: name the server to send the runs to with --db postgresql://...");
        std::unique_ptr<ResultsStore> opened;
        try {
            if (is_postgres_target(options.from)) throw InputError("sync --from: a station's SQLite results file");
            opened = open_store_for_reading(options.from);
        } catch (const DbError &e) {
            throw InputError(e.what());
        }
        // The cast relies on the check above, which turned away a PostgreSQL source, so the opened
        // store is the SQLite one. A null pointer stays null and is caught on the next line.
        auto *from = static_cast<SqliteStore *>(opened.get());
        if (!from) throw InputError("no results database '" + options.from + "'");
        std::unique_ptr<ResultsStore> to = open_store_for_writing(options.db, false);
        // The ids are collected first, inside a block of their own, so the statement is finished
        // before read_run uses the same store. Ascending ids set the order of sending.
        std::vector<long long> ids;
        {
            Statement q(*from, "SELECT id FROM runs ORDER BY id");
            while (q.step()) ids.push_back(q.integer(0));
        }
        // append returns true for a run it added and false for one the server already had, and
        // each id adds to one of the two counts.
        size_t sent = 0, already = 0;
        for (long long id : ids) {
            auto run = from->read_run(id);
            if (!run) continue;
            // The run's uuid is demanded before it is sent. Runs with lower ids have been appended
            // by then and remain on the server.
            if (run->uuid.empty()) throw InputError("'" + options.from + "' is read-only and older than its runs' ids");
            (to->append(*run) ? sent : already)++;
        }
        tell("sent " + runs_text(sent) + " from '" + options.from + "' to '" + to->shown() + "'" +
             (already ? " (" + runs_text(already) + " already there)" : ""));
        return flushed();
    }
    std::string spool_path = default_spool_path();
    if (spool_path.empty()) throw InputError("no spool: neither XDG_DATA_HOME nor HOME is set");
    // A missing spool file is a normal state and not an error: status 0 if the line can be
    // written.
    if (!std::filesystem::exists(spool_path)) {
        tell("the spool is empty");
        return flushed();
    }
    Spool spool(spool_path);
    std::vector<std::string> targets;
    if (!options.db.empty()) {
        if (!is_postgres_target(options.db)) throw InputError("sync --db: the spool holds runs for PostgreSQL servers only");
        // A named server limits the sync to its own runs; those for other servers stay in the
        // spool.
        targets.push_back(options.db);
    } else {
        targets = spool.targets();
    }
    int code = 0;
    size_t none_waiting = 0;
    for (const std::string &db : targets) {
        std::string target = spool_target(db);
        // Asked before connecting, so a server that nothing waits for is not contacted and cannot
        // cause a failure.
        if (spool.waiting(target) == 0) {
            ++none_waiting;
            continue;
        }
        Forwarded done;
        // Each server has its own try: one that fails is reported and sets the status, and the
        // loop goes on to the next.
        try {
            std::unique_ptr<ResultsStore> to = open_store_for_writing(db, false);
            spool.forward(*to, target, done);
            tell("sent " + runs_text(done.sent) + " to '" + to->shown() + "'" +
                 (done.already ? " (" + runs_text(done.already) + " already there)" : "") +
                 (done.refused ? "; " + runs_text(done.refused) + " refused as bad data stay in the spool" : ""));
            // Refused runs count as a failure of the command even when the others arrived, so a
            // script can notice that something stays in the spool.
            if (done.refused) code = kExitOutputFailed;
        } catch (const DbError &e) {
            // Standard output is buffered; flushing it first keeps the earlier "sent" lines ahead
            // of this message when both streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "kivhost: %s (%s sent, %s still waiting)\n", e.what(), runs_text(done.sent).c_str(),
                         runs_text(spool.waiting(target)).c_str());
            code = kExitOutputFailed;
        }
    }
    // Said only when nothing was waiting for any target. With three targets and two of them idle,
    // the third has already printed its own line or error.
    if (targets.empty() || none_waiting == targets.size()) tell("the spool is empty");
    int out = flushed();
    // flushed runs in any case so the lines are written out, but a failure to send takes
    // precedence over its result.
    return code ? code : out;
}

// The filter comes first, so a bad time is refused before the database is opened, and the plan
// name is checked before the history is read, so a typo does not show up as an empty table.
int command_stats(const QueryOptions &options) {
    RunFilter filter = filter_of(options);
    std::unique_ptr<ResultsStore> db = open_query_db(options);
    check_plan_exists(*db, options.plan);
    HistoryQuery query;
    query.filter = filter;
    History history = read_history(*db, options, query);
    UnitYield units = read_store(options, [&] { return db->unit_yield(filter); });
    const std::vector<ItemYield> &yields = history.yields;
    const std::vector<MeasurementSeries> &series = history.series;

    if (options.json) {
        // Filters that were not given appear as null, not as empty strings, and since and until
        // are shown as parsed.
        json out = {{"db", db->shown()},
                    {"plan", options.plan.empty() ? json(nullptr) : json(options.plan)},
                    {"since", filter.since.empty() ? json(nullptr) : json(filter.since)},
                    {"until", filter.until.empty() ? json(nullptr) : json(filter.until)},
                    {"unit_yield", unit_yield_json(units)},
                    {"items", json::array()},
                    {"measurements", json::array()}};
        // Both yields are shares of units, not of runs, so a unit that was tested three times
        // still counts once in the divisor.
        for (const ItemYield &y : yields)
            out["items"].push_back({{"plan", y.plan},
                                    {"item", y.item},
                                    {"runs", y.runs},
                                    {"units", y.units},
                                    {"first_pass_yield", number_or_null(share(y.first_passed, y.units))},
                                    {"final_yield", number_or_null(share(y.last_passed, y.units))},
                                    {"left_out", y.left_out}});
        for (const MeasurementSeries &s : series) {
            const Spread &sp = s.spread;
            // Mean, min and max need one value, while the standard deviation and Cpk need two.
            // Below that they are null, so a reader cannot take a placeholder for a measurement.
            bool any = sp.count > 0;
            out["measurements"].push_back(
                {{"plan", s.plan},
                 {"item", s.item},
                 {"name", s.name},
                 {"unit", s.unit},
                 {"count", sp.count},
                 {"not_finite", s.non_finite},
                 {"outside", s.outside},
                 {"mean", any ? number_or_null(sp.mean) : json(nullptr)},
                 {"sd", sp.count >= 2 ? number_or_null(sp.sd()) : json(nullptr)},
                 {"min", any ? number_or_null(sp.min) : json(nullptr)},
                 {"max", any ? number_or_null(sp.max) : json(nullptr)},
                 {"low", number_or_null(s.limits.low)},
                 {"high", number_or_null(s.limits.high)},
                 {"limits_changed", s.limits_changed},
                 {"cpk", sp.count >= 2 ? number_or_null(cpk(sp.mean, sp.sd(), s.limits)) : json(nullptr)},
                 {"near_limit_share", number_or_null(near_share(s))}});
        }
        std::printf("%s\n", out.dump(2).c_str());
        return flushed();
    }

    if (yields.empty()) {
        // The ending tells an empty database from a filter that matched nothing.
        std::printf("no runs in '%s'%s\n", db->shown().c_str(), any_filter(filter) ? " that match" : "");
        return flushed();
    }
    std::printf("%s\n\n", unit_yield_line(units).c_str());
    std::vector<std::vector<std::string>> rows{{"item", "runs", "units", "first-pass yield", "final yield"}};
    for (const ItemYield &y : yields)
        rows.push_back({label(y.plan, y.item), std::to_string(y.runs), std::to_string(y.units),
                        percent_text(y.first_passed, y.units), percent_text(y.last_passed, y.units)});
    print_lines(rows);
    if (series.empty()) return flushed();
    std::printf("\n");
    rows = {{"measurement", "n", "mean", "sd", "min", "max", "limits", "Cpk", "near limit"}};
    for (const MeasurementSeries &s : series) {
        const Spread &sp = s.spread;
        std::string limits = "[" + number_text(s.limits.low) + ", " + number_text(s.limits.high) + "]";
        // The star refers to the footnote printed under the table, which appears only if at least
        // one series carries it.
        if (s.limits_changed) limits += "*";
        std::string name = label(s.plan, s.item) + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
        std::string n = std::to_string(sp.count);
        // Values that are not finite are counted apart from n: 48 usable ones and 2 others show as
        // "48 (+2 not finite)".
        if (s.non_finite) n += " (+" + std::to_string(s.non_finite) + " not finite)";
        auto near = near_share(s);
        // The columns follow the heading row one by one, so a new column must be added in both
        // places. Each figure that lacks enough values comes out as "-".
        rows.push_back({name, n, number_text(if_counted(sp.count, 1, sp.mean)), number_text(if_counted(sp.count, 2, sp.sd())),
                        number_text(if_counted(sp.count, 1, sp.min)), number_text(if_counted(sp.count, 1, sp.max)), limits,
                        number_text(sp.count >= 2 ? cpk(sp.mean, sp.sd(), s.limits) : std::nullopt, "%.2f"),
                        near ? percent_text(static_cast<size_t>(std::lround(*near * 1000)), 1000) : "-"});
    }
    print_lines(rows);
    if (std::any_of(series.begin(), series.end(), [](const MeasurementSeries &s) { return s.limits_changed; }))
        std::printf("* limits changed over these runs; the latest are shown\n");
    return flushed();
}

int command_limits(const LimitsOptions &options) {
    // The test for a finite number must stand on its own: NaN compares false with both bounds and
    // would otherwise slip through.
    if (!std::isfinite(options.sigma) || options.sigma <= 0 || options.sigma > 100)
        throw InputError("--sigma must be a number above 0 and at most 100");
    RunFilter filter = filter_of(options);
    std::optional<AtomicFile> plan_file;
    // The output path is checked before the database is opened, so a path that check refuses costs
    // no query. The file itself is written at the very end.
    if (!options.write_plan.empty()) {
        plan_file.emplace(options.write_plan, "plan");
        plan_file->check();
        std::string db = options.db.empty() ? default_results_path() : options.db;
        // For a file database, the plan may not overwrite the database or the files that go with
        // it. A server has no such local files to compare with.
        if (!is_postgres_target(db))
            check_records_overwrite_nothing(
                {{options.write_plan, "--write-plan '" + options.write_plan + "'", ""}},
                database_files(db, options.db.empty() ? "the results database '" + db + "'" : "--db '" + db + "'"));
    }
    std::unique_ptr<ResultsStore> db = open_query_db(options);
    check_plan_exists(*db, options.plan);
    HistoryQuery query;
    query.filter = filter;
    query.yields = false;
    // Limits are drawn from passing runs alone, so the values of failed runs do not widen the
    // proposed window. Yields are switched off because nothing here shows them.
    query.passed_only = true;
    // The order matters: the loop below reads place 0 as the lower percentile and place 1 as the
    // upper.
    query.percentiles = {0.1, 99.9};
    History history = read_history(*db, options, query);
    const std::vector<MeasurementSeries> &series = history.series;
    std::vector<Proposal> proposals;
    for (const MeasurementSeries &s : series) {
        Proposal p{&s, s.spread, {}, {}, {}, {}};
        // One value has no spread to build a window from. With a mean of 3.8, a standard deviation
        // of 0.05 and a sigma of 3, the window runs from 3.65 to 3.95.
        if (p.spread.count >= 2) {
            p.low = p.spread.mean - options.sigma * p.spread.sd();
            p.high = p.spread.mean + options.sigma * p.spread.sd();
            // The percentiles are shown beside the window for comparison and do not enter the
            // written plan.
            p.p_low = s.percentiles.at(0);
            p.p_high = s.percentiles.at(1);
        }
        proposals.push_back(p);
    }

    std::string plan_name = options.plan;
    std::vector<SeenItem> items;
    if (plan_file) {
        // A plan file describes a single plan. If --plan was not given, the name is taken from the
        // series, which works only when they all agree on one.
        std::set<std::string> plans;
        for (const MeasurementSeries &s : series) plans.insert(s.plan);
        if (plan_name.empty() && plans.size() > 1)
            throw InputError("--write-plan: the runs are of " + std::to_string(plans.size()) +
                             " plans; choose one with --plan");
        if (plan_name.empty() && !plans.empty()) plan_name = *plans.begin();
        if (plans.empty()) throw InputError("--write-plan: no passing board test to propose limits from");
        try {
            // Read before anything is printed, so a failure here leaves standard output without a
            // half-finished answer.
            items = db->board_items(filter, plan_name);
        } catch (const DbError &e) {
            if (is_postgres_target(db->shown())) throw;
            throw InputError(e.what());
        }
    }

    // A window of zero width passes only a phone that reads exactly the value every unit read:
    // such a measurement keeps its limits unless forced.
    if (!options.force)
        for (Proposal &p : proposals)
            p.zero_width = p.low && written_limit(*p.low, LimitSide::Low) == written_limit(*p.high, LimitSide::High);
    // All three forms of output read the same proposals, so zero_width must be settled above,
    // before any of them is produced.
    if (options.json) {
        json out = {{"db", db->shown()}, {"sigma", options.sigma}, {"measurements", json::array()}};
        for (const Proposal &p : proposals) {
            const MeasurementSeries &s = *p.series;
            json m = {{"plan", s.plan},
                      {"item", s.item},
                      {"name", s.name},
                      {"unit", s.unit},
                      {"count", p.spread.count},
                      {"mean", p.spread.count ? number_or_null(p.spread.mean) : json(nullptr)},
                      {"sd", p.spread.count >= 2 ? number_or_null(p.spread.sd()) : json(nullptr)},
                      {"low", number_or_null(p.low)},
                      {"high", number_or_null(p.high)},
                      {"p0_1", number_or_null(p.p_low)},
                      {"p99_9", number_or_null(p.p_high)},
                      {"current_low", number_or_null(s.limits.low)},
                      {"current_high", number_or_null(s.limits.high)}};
            // A note is present only when there is something to say: either no limits could be
            // proposed or the proposal has a caveat.
            if (!p.low) m["note"] = "too few values for limits";
            else if (std::string caveat = proposal_caveat(p.spread.count, p.spread.sd()); !caveat.empty())
                m["note"] = "proposed " + caveat;
            out["measurements"].push_back(m);
        }
        std::printf("%s\n", out.dump(2).c_str());
    } else if (proposals.empty()) {
        std::printf("no passing measurements in '%s'%s\n", db->shown().c_str(),
                    any_filter(filter) ? " that match" : "");
    } else {
        char k[32];
        // "%g" drops needless zeros, so a sigma of 3 gives the heading "mean - 3 sd" and 2.5 gives
        // "mean - 2.5 sd".
        std::snprintf(k, sizeof k, "%g", options.sigma);
        std::vector<std::vector<std::string>> rows{
            {"measurement", "n", "mean", "sd", std::string("mean - ") + k + " sd", std::string("mean + ") + k + " sd",
             "0.1 %", "99.9 %", "now"}};
        for (const Proposal &p : proposals) {
            const MeasurementSeries &s = *p.series;
            std::string name = label(s.plan, s.item) + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
            std::string now = "[" + number_text(s.limits.low) + ", " + number_text(s.limits.high) + "]";
            if (!p.low) {
                // The message stands in the mean column and five blank cells follow, which makes
                // nine in all and keeps the current limits under "now".
                rows.push_back({name, std::to_string(p.spread.count), "too few values for limits", "", "", "", "", "",
                                now});
                continue;
            }
            rows.push_back({name, std::to_string(p.spread.count), number_text(p.spread.mean), number_text(p.spread.sd()),
                            number_text(p.low), number_text(p.high), number_text(p.p_low), number_text(p.p_high),
                            now});
        }
        print_lines(rows);
        // Weak proposals: how many come from few values, and each one without spread.
        size_t few = 0, fewest = SIZE_MAX;
        for (const Proposal &p : proposals) {
            if (!p.low) continue;
            if (p.spread.count < kFewValues) {
                ++few;
                fewest = std::min(fewest, p.spread.count);
            }
            // Printed for each measurement whose values were all alike. The names go through
            // visible here because this line bypasses print_lines. With --force the part about
            // kept limits is left out.
            if (p.spread.sd() == 0)
                std::printf("note: %s: %s has a spread of 0%s\n", visible(label(p.series->plan, p.series->item)).c_str(),
                            visible(p.series->name).c_str(),
                            p.zero_width ? ": its limits are kept (--force writes the window of zero width)" : "");
        }
        if (few)
            std::printf("note: %zu of %zu proposals come from fewer than %zu values (the fewest: %zu)\n", few,
                        proposals.size(), kFewValues, fewest);
    }
    // A failure on standard output is remembered, not returned at once, so the plan file is still
    // written. The status is handed back at the end.
    int code = flushed();
    if (plan_file) {
        try {
            plan_file->write(plan_text(plan_name, items, proposals));
        } catch (const OutputError &e) {
            std::fprintf(stderr, "kivhost: %s\n", e.what());
            // Failing to write the plan ends the command here, whatever happened to standard
            // output.
            return kExitOutputFailed;
        }
        // Counts the board measurements of this plan whose limits stay as recorded: each true
        // condition adds one.
        size_t kept = 0;
        for (const Proposal &p : proposals)
            kept += p.series->plan == plan_name && p.series->subcmd == "pcba" && (!p.low || p.zero_width);
        // Goes to standard error so that standard output holds nothing but the table or the JSON.
        // The temporary string behind c_str lives until the call is over.
        std::fprintf(stderr, "kivhost: wrote %s: %zu board tests of plan '%s'%s\n", plan_file->path().c_str(),
                     items.size(), plan_name.c_str(),
                     kept ? (", " + std::to_string(kept) +
                             " measurements keep their limits (too few values, or a window of zero width)")
                                .c_str()
                          : "");
    }
    return code;
}

}  // namespace kivhost
