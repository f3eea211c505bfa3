// The record of a plan run: each item as the plan gave it, what the module left (log lines,
// result texts, status, timing) and how it was judged. Every output renders from this one
// record: the terminal table, the JSON report (which reads back into it), JUnit, the results
// database and the HTML page. It knows nothing of how the run was made or where it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input/test_plan.h"
#include "judge/measurements.h"
#include "judge/outcome.h"
#include "judge/readings.h"
#include "judge/stream_judgement.h"
#include "record/run_identity.h"

namespace kivhost {

// One log line of the module: "[3] module_run: ..." with where it was logged.
struct LogEntry {
    double t = 0;  // seconds since the run began
    int level = 0;
    std::string file;
    unsigned long line = 0;
    std::string step;
    std::string text;
};

// One result text the module reported.
struct ResultEntry {
    double t = 0;  // seconds since the run began
    std::string module;
    std::string subcmd;
    std::string text;
    int length = 0;  // as the module gave it
    int type = 0;
};

// What became of an item's record (the CSV capture of its stream).
struct RecordOutcome {
    std::string path;
    uint64_t written = 0;  // readings in the file
    uint64_t lost = 0;     // readings the disk could not keep up with
    std::string error;     // empty when the file is whole on disk under its name
};

enum class ItemState {
    NotRun,
    Running,   // started; a report written now says where the run was
    Answered,  // module_run returned (and a stream was stopped)
    NoAnswer,  // the module did not answer within the item's timeout
};

// Why an item that was not run was left out.
enum class Skip {
    No,
    Deselected,          // -k chose other items
    AfterFailure,        // -x stopped the run at an earlier item that did not pass
    DeselectedByNumber,  // --item chose other items
    AfterMaxFail,        // --maxfail stopped the run once that many items had failed
};

// Left out by a choice of items (-k, --item), not by how the run went: such an item does not
// count against the run.
inline bool deselected(Skip skip) { return skip == Skip::Deselected || skip == Skip::DeselectedByNumber; }

struct ItemRun {
    ItemRun() = default;
    explicit ItemRun(TestItem of) : item(std::move(of)) {}

    TestItem item;  // as the plan gave it
    ItemState state = ItemState::NotRun;
    int status = 0;
    bool interrupted = false;  // a stop signal cut the item short
    double start = 0;          // seconds since the run began
    double duration = 0;
    std::vector<LogEntry> log;         // the first and the last lines (kept when reports are)
    uint64_t log_total = 0;            // every line of the item
    std::vector<ResultEntry> results;  // likewise: the first and last results, in order
    uint64_t results_total = 0;
    std::string last_result;
    std::optional<StreamSummary> stream;
    std::optional<RecordOutcome> recorded;     // the item's record, when it asked for one
    std::optional<BoardMeasurements> board;    // "pcba": what the module judged, per attempt
    std::optional<StreamJudgement> judgement;  // "kiv": kivhost's verdict on the stream
    std::string note;  // what went wrong besides the status, e.g. "no reading arrived"
    Skip skipped = Skip::No;

    // The module's own verdict, status 0, and for a stream kivhost's judgement too.
    bool module_ok() const;
    Outcome outcome() const;
    bool passed() const { return outcome() == Outcome::Pass; }
    // Passed, with a value near a limit (marked by the plan runner's --marginal share).
    bool marginal() const;
    bool ran() const { return state != ItemState::NotRun && state != ItemState::Running; }
};

struct PlanRun {
    std::string plan_name;
    std::string plan_file;
    std::vector<ItemRun> items;  // one per plan item, in order
    std::string module_path;
    std::string device;
    std::string calibration;
    std::string started_at;  // UTC, ISO 8601
    double duration = 0;
    bool finished = false;  // every item ran, or the run stopped as asked; false while it runs
    int stop_signal = 0;    // the signal that interrupted the run, or 0
    std::vector<LogEntry> outside_log;  // module_init, module_deinit
    RunIdentity identity;               // who, where, on what; `ended` kept up to date
    int repeat = 0;                     // 1, 2, ... in a soak (--repeat); 0 for a single run

    bool interrupted() const { return stop_signal != 0; }
    size_t passed_count() const;
    size_t selected_count() const;  // every item but those -k left out
    bool all_passed() const { return passed_count() == selected_count(); }
    bool passed() const { return finished && all_passed(); }
};

// The run as a plan starts it: every item not run yet.
PlanRun plan_run_of(const TestPlan &plan);

// The run's verdict: Pass when every selected item passed, Interrupted when a signal cut it
// short, Error when an item errored or the run did not finish, else Fail.
Outcome run_verdict(const PlanRun &run);

// "deselected (-k)", "not run: -x stopped at an earlier failure"; empty for an item not skipped.
std::string skip_text(Skip skip);

// "PASS", "FAIL", "ERROR", "NOT RUN", "INTERRUPTED", or "RUNNING" while it runs.
const char *verdict_text(const ItemRun &item);

// Why an item did not pass, in one line: the values outside their limits where there are
// some ("z = 11.78011 outside [9.30000, 10.30000] m/s²"), a stream's broken rules, else the
// status and notes. Empty for an item that passed or was not run (its verdict says it all).
std::string failure_message(const ItemRun &item);

// A calibration's verdict as the module logged it ("sensor(Acc) calibrate fail"); empty for
// another item, or when the line is not among those kept.
std::string calibration_line(const ItemRun &item);

// The message every output shows beside an item: why it did not pass, or for an item that
// passed by failing as it expects, "failed (status -1), as the item expects"; for one that
// passed near a limit, its marginal_message; for an operator's step taken, how it was.
std::string item_message(const ItemRun &item);

// The values an item judged: a board test's reported reading, a stream's figures; nullptr for
// an item with none.
const std::vector<Measurement> *judged_measurements(const ItemRun &item);

// "marginal: z = 9.80454 in [9.60000, 13.60000] m/s², 5.1 % of the window from a limit" for
// each marginal value of an item that passed; empty when none is.
std::string marginal_message(const ItemRun &item);

// The outcome of every item, for the summary line.
std::vector<Outcome> outcomes(const PlanRun &run);

// The run's count line: "16 items: 1 passed, 1 failed, 0 errors, 2 not run, 12 deselected".
std::string summary_line(const PlanRun &run);

// "[3] module_run: module run start ..." without the trailing newline the module may add.
std::string format_log_line(const LogEntry &line);

// "SIGINT" for a signal number, and back (0 for a name it does not know).
std::string signal_name(int signo);
int signal_named(const std::string &name);

}  // namespace kivhost
