// What the commands that read the results database share (stats, limits, report --db): the
// query's options, the database opened for reading, the history read, and their output forms.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "results/results_stats.h"
#include "results/results_store.h"

namespace kivhost {

// What `stats` and `limits` read: one plan or all, runs since a date or time, of one station
// or line or all.
struct QueryOptions {
    std::string db;       // empty: the default file
    std::string plan;     // empty: every plan
    std::string since;    // YYYY-MM-DD or an ISO 8601 time in UTC; empty: from the first run
    std::string until;    // the same; runs started before it; empty: up to now
    std::string station;  // empty: every station
    std::string line;     // empty: every line
    bool json = false;
};

// The database a query reads; a missing file is never created. Throws InputError, and
// DbError for a server that refuses or cannot be reached (exit status 3).
std::unique_ptr<ResultsStore> open_query_db(const QueryOptions &options);
// The history the query asks for; a file that cannot be read is bad input (InputError).
History read_history(ResultsStore &db, const QueryOptions &options, const HistoryQuery &query);
// What `read` returns from the store; a file that cannot be read is bad input (InputError),
// a server that fails is exit status 3 (DbError).
template <class Read>
auto read_store(const QueryOptions &options, Read &&read) -> decltype(read()) {
    try {
        return read();
    } catch (const DbError &e) {
        if (is_postgres_target(options.db)) throw;
        throw InputError(e.what());
    }
}
// The options' plan and time as a filter. Throws InputError for a time that is none.
RunFilter filter_of(const QueryOptions &options);

// --plan that names no plan of the database is a typo, not an empty history: refused
// (InputError) with the plans there are.
void check_plan_exists(ResultsStore &db, const std::string &plan);

// Whether the filter leaves out any run.
bool any_filter(const RunFilter &f);

// "plan: item", the name of an item's row.
std::string label(const std::string &plan, const std::string &item);

// A number, or null when there is none or it is not finite.
nlohmann::json number_or_null(std::optional<double> v);

// "-" for NaN or no value: none.
std::string number_text(double v, const char *format = "%.6g");
std::string number_text(std::optional<double> v, const char *format = "%.6g");

// Rows as text columns on standard output, names from the database with their control
// characters made visible.
void print_lines(std::vector<std::vector<std::string>> rows);

// Standard output written, or the status that says it was not (told on standard error).
int flushed();

}  // namespace kivhost
