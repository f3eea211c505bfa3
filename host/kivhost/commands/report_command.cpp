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
#include "common/atomic_file.h"
#include "page/run_page.h"

namespace kivhost {

namespace {

// Both reads sit inside the try, so a DbError while loading leaves as the InputError that
// command_report promises. filter_of and open_query_db already throw InputError and can stay
// outside it.
BuiltPage history(const QueryOptions &options) {
    RunFilter filter = filter_of(options);
    ResultsDb db = open_query_db(options);
    std::string source = "database " + db.path() + (options.plan.empty() ? ", every plan" : ", plan " + options.plan) +
                         (filter.since.empty() ? "" : ", runs since " + filter.since);
    try {
        // One choice serves load_series and for_each_value alike: the values binned must be those
        // the least and greatest were taken from.
        SeriesChoice choice{filter, false};
        std::vector<MeasurementSeries> series = load_series(db, choice);
        // Binned as the values are read: the range is known from each series' least and greatest.
        std::vector<Histogram> histograms;
        for (const MeasurementSeries &s : series) {
            // A series without values has no least or greatest, so it passes an inverted range,
            // +HUGE_VAL to -HUGE_VAL, instead.
            Histogram h = histogram_over(s.spread.count ? s.spread.min : HUGE_VAL,
                                         s.spread.count ? s.spread.max : -HUGE_VAL, s.limits);
            for_each_value(db, choice, s, [&](double v) { h.add(v); });
            histograms.push_back(std::move(h));
        }
        return history_page(load_yields(db, filter), series, histograms, source);
    } catch (const DbError &e) {
        throw InputError(e.what());
    }
}

}  // namespace

int command_report(const ReportOptions &o) {
    bool from_db = !o.history.db.empty();
    // True == true when both sources are given, false == false when neither is, so one comparison
    // refuses both cases.
    if (from_db == !o.report.empty())
        throw InputError("report: give a plan's JSON report or --db, one of them");
    if (!from_db && (!o.history.plan.empty() || !o.history.since.empty()))
        throw InputError("report: --plan and --since select runs of --db");
    const std::string &input = from_db ? o.history.db : o.report;
    // Nor the database's -wal and -shm files, which SQLite would read back as its own.
    std::vector<std::string> inputs{input};
    if (from_db) inputs.insert(inputs.end(), {input + "-wal", input + "-shm"});
    std::string line_db = default_results_path();
    // The line's own database is protected even when the page comes from a report or another --db.
    // An empty default path would leave bare suffixes such as "-wal" here, hence the test for it
    // in the loop.
    for (const std::string &file : {line_db, line_db + "-wal", line_db + "-shm"})
        if (!line_db.empty() && same_file(o.html, file))
            throw InputError("--html names the results database '" + line_db + "'");
    for (const std::string &file : inputs)
        if (same_file(o.html, file))
            throw InputError("--html names the " + std::string(from_db ? "database" : "report") + " itself '" + file + "'");
    // The page is complete in memory before the output file is opened, so an error in reading or
    // building cannot touch an existing page.
    BuiltPage page = from_db ? history(o.history)
                             : run_page(read_input_file(o.report, "report", bounds::kReportBytes), o.report);
    AtomicFile out(o.html, "HTML page");
    out.write(page.html);
    std::printf("%s: %zu items, %zu charts\n", o.html.c_str(), page.items, page.charts);
    // printf only fills a buffer, so a full disk or closed pipe may first show at the flush. The
    // page is already written by then.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kivhost: cannot write standard output: %s\n", std::strerror(errno));
        return kExitOutputFailed;
    }
    return 0;
}

}  // namespace kivhost
