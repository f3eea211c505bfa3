// What the commands that read the results database share.
#include "commands/query_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "common/errors.h"
#include "common/text_table.h"
#include "common/visible_text.h"
#include "input/parameter_keys.h"
#include "results/database_output.h"

namespace kivhost {

using nlohmann::json;

// Gives the query commands their filter, an opened store, the history and the text or JSON forms
// of numbers and rows. A DbError about a PostgreSQL target passes through unchanged, while one
// about a file becomes an InputError, and that split decides the exit status. filter_of touches no
// database, so calling it first refuses a bad time before anything is opened; check_plan_exists
// and read_history need the store that open_query_db returns. Absent and non-finite numbers end as
// null in JSON and "-" in text.
json number_or_null(std::optional<double> v) {
    return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

std::string number_text(double v, const char *format) {
    if (!std::isfinite(v)) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

std::string number_text(std::optional<double> v, const char *format) {
    // An empty optional becomes NaN here, which the overload for double turns into "-".
    return number_text(v.value_or(std::nan("")), format);
}

std::string label(const std::string &plan, const std::string &item) { return plan + ": " + item; }

bool any_filter(const RunFilter &f) {
    return !f.plan.empty() || !f.since.empty() || !f.until.empty() || !f.station.empty() || !f.line.empty();
}

int flushed() {
    // The flush brings out an error still hidden by buffering; ferror catches one from an earlier
    // printf whose result nobody checked.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kivhost: cannot write standard output\n");
        return kExitOutputFailed;
    }
    return 0;
}

void print_lines(std::vector<std::vector<std::string>> rows) {
    // Cells are changed before columns lays them out, so the layout works on the text that is
    // printed. The rows came by value, so the caller's stay as they were.
    for (auto &row : rows)
        for (std::string &cell : row) cell = visible(cell);
    for (const std::string &line : columns(rows)) std::printf("%s\n", line.c_str());
}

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
    if (auto near = closest_key(plan, plans)) message += " (did you mean '" + visible(*near) + "'?)";
    std::string list;
    for (const std::string &p : plans) list += (list.empty() ? "" : ", ") + visible(p);
    throw InputError(message + (plans.empty() ? "; it holds no run" : "; its plans: " + list));
}

std::unique_ptr<ResultsStore> open_query_db(const QueryOptions &options) {
    // Declared outside the try because the handler needs it to tell a server from a file.
    std::string path;
    try {
        path = database_path(options.db);
        auto db = open_store_for_reading(path);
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
        if (is_postgres_target(database_path(options.db))) throw;
        throw InputError(e.what());
    }
}

RunFilter filter_of(const QueryOptions &options) {
    RunFilter filter;
    filter.plan = options.plan;
    filter.station = options.station;
    filter.line = options.line;
    // The tuples hold pointers, so writing through `into` changes the filter itself and one loop
    // serves both options.
    for (auto [given, into, option] : {std::tuple{&options.since, &filter.since, "--since"},
                                       std::tuple{&options.until, &filter.until, "--until"}}) {
        if (given->empty()) continue;
        auto at = parse_utc_time(*given);
        if (!at)
            throw InputError(std::string(option) + " '" + *given +
                             "' is no date (YYYY-MM-DD) or UTC time (YYYY-MM-DDTHH:MM[:SS][Z])");
        *into = *at;
    }
    // Compares the parsed forms, not the text as typed. Equal times are refused too, because until
    // leaves out its own moment and the span would be empty.
    if (!filter.since.empty() && !filter.until.empty() && filter.until <= filter.since)
        throw InputError("--until '" + options.until + "' is not after --since '" + options.since + "'");
    return filter;
}

}  // namespace kivhost
