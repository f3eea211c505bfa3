// The report command: read, build, write.
#include "commands/report_command.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "page/history_page.h"
#include "results/results_db.h"
#include "common/bounds.h"
#include "common/input_checks.h"
#include "commands/command_common.h"
#include "common/atomic_file.h"
#include "common/output_paths.h"
#include "page/run_page.h"

namespace kivhost {

namespace {

// Builds one HTML page, from a plan's JSON report or from the results database, and writes it to a
// file. command_report first settles which source is meant and that the page would overwrite none
// of its inputs; only then does it build the page, and it opens the output last, so a failed read
// or build never reaches the output file. For the database, the options become a filter before the
// store is opened, and the same filter goes to the history, yield, failure and alarm queries,
// whose results are gathered in one LineFigures for history_page.
BuiltPage history(const QueryOptions &options) {
    RunFilter filter = filter_of(options);
    std::unique_ptr<ResultsStore> db = open_query_db(options);
    std::string source = "database " + db->shown() + (options.plan.empty() ? ", every plan" : ", plan " + options.plan) +
                         (options.station.empty() ? "" : ", station " + options.station) +
                         (options.line.empty() ? "" : ", line " + options.line) +
                         (filter.since.empty() ? "" : ", runs since " + filter.since) +
                         (filter.until.empty() ? "" : ", runs before " + filter.until);
    HistoryQuery query;
    query.filter = filter;
    query.histogram_bins = 20;
    LineFigures line;
    line.history = read_history(*db, options, query);
    read_store(options, [&] {
        line.units = db->unit_yield(filter);
        line.reasons = db->failure_reasons(filter, kPageReasons);
        line.failing = db->failing_units(filter, kPageFailingUnits);
        for (const FailingUnit &u : line.failing.units) line.histories.push_back(db->unit_history(u.serial, kPageUnitRuns));
        line.alarms = db->line_alarms(filter, kPageAlarms);
        line.cells = db->yield_cells(filter);
        return 0;
    });
    return history_page(line, source);
}

}  // namespace

int command_report(const ReportOptions &o) {
    bool from_db = !o.history.db.empty();
    // True when both sources are given (true == true) and when neither is (false == false), so one
    // test refuses both cases.
    if (from_db == !o.report.empty())
        throw InputError("report: give a plan's JSON report or --db, one of them");
    if (!from_db && (!o.history.plan.empty() || !o.history.since.empty() || !o.history.until.empty() ||
                     !o.history.station.empty() || !o.history.line.empty()))
        throw InputError("report: --plan, --since, --until, --station and --line select runs of --db");
    const std::string &input = from_db ? o.history.db : o.report;
    // Nor any file kivhost keeps (the database's -wal and -shm files among them).
    std::vector<NamedFile> inputs = kept_files(from_db ? input : "");
    // In report mode the report itself joins the guarded files, so --html cannot name the file
    // being read.
    if (!from_db) inputs.insert(inputs.begin(), {input, "the report '" + input + "'", ""});
    check_records_overwrite_nothing({{o.html, "--html '" + o.html + "'", ""}}, inputs);
    BuiltPage page = from_db ? history(o.history)
                             : run_page(read_input_file(o.report, "report", bounds::kReportBytes), o.report);
    // Opened only after the page is complete in memory.
    AtomicFile out(o.html, "HTML page");
    out.write(page.html);
    std::printf("%s: %zu items, %zu charts\n", o.html.c_str(), page.items, page.charts);
    // The page has been written by now; this status speaks only of the line on standard output.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kivhost: cannot write standard output: %s\n", std::strerror(errno));
        return kExitOutputFailed;
    }
    return 0;
}

}  // namespace kivhost
