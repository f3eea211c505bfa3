/*
 * Opens a test plan together with its outputs and runs it one or more times on a single plan loop.
 * The OpenedPlan constructor checks the input and opens the database before it prepares the
 * module, then hands the plan and the lasting outputs to the loop. command_plan connects the
 * operator's steps to that loop, calls run() once per repeat, and closes the loop before it
 * settles the exit status. Its outcome is kept in two running values: the count of passed runs and
 * whether the outputs have held so far.
 */
#include "commands/plan_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/atomic_file.h"
#include "commands/operator_steps.h"
#include "common/errors.h"
#include "common/text_table.h"
#include "input/plan_selection.h"
#include "report/event_stream.h"
#include "results/results_db.h"

namespace kivhost {

OpenedPlan::OpenedPlan(const CommonOptions &o, const PlanOptions &p) {
    TestPlan plan = load_test_plan(p.plan_file, o.allow_unknown_params);
    if (same_file(p.report, p.junit))
        throw InputError("--report and --junit name the same file '" + p.report + "'");
    // No output may take the place of an input, the database (given or default) or another output.
    std::vector<NamedFile> outputs, inputs{{p.plan_file, "the plan '" + p.plan_file + "'", ""}};
    // The repeat count goes along for files written once per repeat, so that the check can cover
    // each numbered path; the event stream and the log file are listed as one file for the whole
    // command.
    if (!p.report.empty()) outputs.push_back({p.report, "--report '" + p.report + "'", "", p.repeat});
    if (!p.junit.empty()) outputs.push_back({p.junit, "--junit '" + p.junit + "'", "", p.repeat});
    if (!p.events.empty() && p.events != "-") outputs.push_back({p.events, "--events '" + p.events + "'", ""});
    if (!o.log_file.empty()) outputs.push_back({o.log_file, "--log-file '" + o.log_file + "'", ""});
    for (const TestItem &item : plan.items)
        if (item.record)
            outputs.push_back({*item.record, "record '" + *item.record + "' of item '" + item.name + "'", item.where,
                               p.repeat});
    if (!o.device.empty()) inputs.push_back({o.device, "the device profile '" + o.device + "'", ""});
    for (NamedFile &f : kept_files(p.db.none ? "" : p.db.db)) inputs.push_back(std::move(f));
    check_records_overwrite_nothing(outputs, inputs);
    // A report that cannot be written at all is bad input before anything runs.
    if (!p.report.empty()) AtomicFile(repeat_path(p.report, 1, p.repeat), "report").check();
    // Only the first repeat's path is tried here: with --repeat 3, the paths of repeats 2 and 3
    // are not opened by this check.
    if (!p.junit.empty()) AtomicFile(repeat_path(p.junit, 1, p.repeat), "JUnit report").check();
    // Must be built while `plan` still holds its items, since the plan is moved into the loop at
    // the end.
    ItemSelection selection(plan, p.keywords, p.numbers);
    if (!p.events.empty()) events_ = std::make_unique<EventStream>(console_, p.events);
    // Before the module is loaded: a database that cannot take the run stops it here, a file as
    // bad input (a missing folder is one for --db as it is for --report), a server that refuses
    // (a wrong password, an unknown host) as a failed output, exit status 3.
    try {
        // The callback captures `this` to reach console_, which is declared before results_ and so
        // is destroyed after it.
        results_ = DatabaseOutput::open(p.db, [this](const std::string &line) { tell_error(console_, line); });
    } catch (const DbError &e) {
        if (is_postgres_target(p.db.db)) throw;
        throw InputError(e.what());
    }
    Prepared prepared = prepare(o, outputs, &phone_);
    PlanLoopOptions options;
    options.module_path = o.module;
    options.log_level = o.log_level.value_or(5);
    options.quiet = o.quiet;
    options.events_on_stdout = p.events == "-";
    options.selection = std::move(selection);
    options.exit_first = p.exit_first;
    options.max_fail = p.max_fail;
    // A percentage becomes a fraction: the default of 10 gives 0.1.
    options.marginal_share = p.marginal_percent / 100;
    options.serial = o.serial;
    options.station = o.station;
    options.line = o.line;
    options.operator_name = o.operator_name;
    options.seed = o.seed;
    options.log_file = o.log_file;
    // Borrowed pointers: the database and the event stream stay owned by this object and receive
    // run after run, unlike the reports, whose paths come with each turn.
    std::vector<RunConsumer *> lasting;
    if (results_) lasting.push_back(&*results_);
    if (events_) lasting.push_back(events_.get());
    loop_.emplace(console_, ModuleSinks::process(), std::move(plan), prepared, std::move(options), std::move(lasting), colour_on(console_));
}

OpenedPlan::~OpenedPlan() = default;

// `steps` must not be null and must stay alive until the last run, because the callback keeps the
// bare pointer. It is stored in steps_ as well so that run() can reset the phone.
void OpenedPlan::take_steps_with(OperatorSteps *steps) {
    steps_ = steps;
    loop_->on_step([steps](const PlanRun &run, size_t index) { return steps->take(run, index); });
}

// The returned function refers to `opened` and must not outlive it.
std::function<void(const std::string &)> operator_lines(OpenedPlan &opened) {
    return [&opened](const std::string &line) {
        if (!opened.loop().events_on_stdout()) {
            opened.console().line(line);
            return;
        }
        // Standard output and standard error are separate streams, so pending console output is
        // flushed first to keep the operator's line after what came before it.
        opened.console().flush(kFinalOutputWait);
        std::fprintf(stderr, "%s\n", line.c_str());
    };
}

PlanRun OpenedPlan::run(const PlanLoop::Turn &turn, PlanRunEnd &end) {
    if (steps_) steps_->start_run();
    if (results_) {
        // The path is made absolute so that it does not depend on the working directory. If that
        // fails, the error code overload gives an empty path instead of throwing. A turn without a
        // report sets "", which clears the path of the previous turn.
        std::error_code ignored;
        results_->set_report(turn.report.empty() ? "" : std::filesystem::absolute(turn.report, ignored).string());
    }
    return loop_->run(turn, end);
}

namespace {

void list_plan(Console &console, const TestPlan &plan) {
    for (const std::string &line : columns(plan_listing(plan))) console.line(line);
}

}  // namespace

int command_plan(const CommonOptions &o, const PlanOptions &p) {
    // Listing returns before an OpenedPlan exists, so it neither opens the database nor loads the
    // module.
    if (p.list) {
        TestPlan plan = load_test_plan(p.plan_file, o.allow_unknown_params);
        Console console;
        list_plan(console, plan);
        return finish(console, 0);
    }
    OpenedPlan opened(o, p);
    Console &console = opened.console();
    PlanLoop &loop = opened.loop();
    ScanReader scans;
    // The last argument is the reason for not waiting, and an empty one makes each step wait.
    // --yes is looked at first, so it applies on a terminal too; piped input without it gets the
    // other reason.
    OperatorSteps steps(scans, operator_lines(opened), loop.colour(),
                        p.yes ? "--yes" : isatty(STDIN_FILENO) ? "" : "no terminal on standard input");
    steps.follow(&opened.phone());
    opened.take_steps_with(&steps);
    int passed = 0, ran = 0;
    bool outputs_ok = true;
    for (int repeat = 1; repeat <= p.repeat; ++repeat) {
        PlanLoop::Turn turn;
        // 0 marks a plan that is run just once; otherwise repeats count from 1.
        turn.repeat = p.repeat > 1 ? repeat : 0;
        turn.report = repeat_path(p.report, repeat, p.repeat);
        turn.junit = repeat_path(p.junit, repeat, p.repeat);
        turn.repeats = p.repeat;
        PlanRunEnd end;
        PlanRun run = opened.run(turn, end);
        if (!end.started) return finish(console, kExitOutputFailed);
        ++ran;
        bool run_passed = run.passed();
        passed += run_passed;
        outputs_ok = outputs_ok && end.outputs_ok;
        if (p.repeat > 1 && !loop.events_on_stdout())
            console.line("repeat " + std::to_string(repeat) + "/" + std::to_string(p.repeat) + ": " +
                         outcome_text(run_verdict(run)));
        // A failed output ends the repeats even without --until-fail.
        if (run.interrupted() || !outputs_ok) break;
        if (p.until_fail && !run_passed) break;
    }
    // Closing can still fail, so it has to come before the exit status is chosen.
    if (!loop.close()) outputs_ok = false;
    if (p.repeat > 1 && !loop.events_on_stdout())
        console.line(std::to_string(ran) + " of " + std::to_string(p.repeat) + " repeats run: " +
                     std::to_string(passed) + " passed, " + std::to_string(ran - passed) + " did not");
    // A stop signal outranks a failed output, which outranks a failed run. Passes are compared
    // with the runs made, not with those asked for: --repeat 5 --until-fail with pass, pass, fail
    // gives ran 3 and passed 2, hence kExitFailed.
    if (auto code = signal_exit(false)) return finish(console, *code);
    if (!outputs_ok) return finish(console, kExitOutputFailed);
    return finish(console, passed == ran ? 0 : kExitFailed);
}

}  // namespace kivhost
