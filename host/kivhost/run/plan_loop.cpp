/*
 * Runs a test plan once per turn against one loaded module and hands back the filled PlanRun. The
 * constructor attaches the station log and creates the Host, which later turns share; each run()
 * then builds its own Session, report outputs and PlanRunner. A turn's settings are laid over the
 * plan and the options before the runner starts, since the consumers are given that same PlanRun.
 * close() belongs after the last turn, because it detaches the log from the event store.
 */
#include "run/plan_loop.h"

#include <chrono>
#include <filesystem>

#include "common/identity.h"
#include "input/plan_selection.h"
#include "common/output_paths.h"
#include "record/stored_run.h"
#include "report/json_report.h"
#include "report/junit_report.h"
#include "report/report_files.h"
#include "report/terminal_output.h"
#include "run/session.h"

namespace kivhost {

namespace {

// Station and line given as options win over the plan's; the plan's values fill in only when the
// option is empty. The end time starts out equal to the start time, so it is never unset.
RunIdentity identity_of(const PlanLoopOptions &o, const TestPlan &plan, const Prepared &prepared) {
    RunIdentity id;
    id.kivhost_version = kivhost_version();
    id.host_name = host_name();
    id.serial = o.serial;
    id.station = !o.station.empty() ? o.station : plan.station;
    id.line = !o.line.empty() ? o.line : plan.line;
    id.operator_name = o.operator_name;
    id.module = FileIdentity::of(o.module_path);
    id.descriptor_version = prepared.module->version;
    id.descriptor_name = prepared.module->name ? prepared.module->name : "";
    id.descriptor_author = prepared.module->author ? prepared.module->author : "";
    id.extra_commands = extra_commands(prepared.module);
    id.device_name = prepared.device;
    id.device_sha256 = prepared.device_sha256;
    id.plan = FileIdentity::of(plan.path);
    if (o.seed) id.seed = static_cast<uint64_t>(*o.seed);
    id.started = std::chrono::system_clock::now();
    id.ended = id.started;
    return id;
}

// -k, --item: the items they do not select are recorded as deselected, and not run.
void select_items(PlanRun &run, const ItemSelection &selection) {
    // Deselected items stay in the list with a skip reason, so positions do not shift. Items
    // selected keep whatever skip state they already had.
    for (size_t i = 0; i < run.items.size(); ++i) {
        ItemSelection::Why why = selection.of(i, run.items[i].item);
        if (why == ItemSelection::Why::NotKeyword) run.items[i].skipped = Skip::Deselected;
        if (why == ItemSelection::Why::NotNumber) run.items[i].skipped = Skip::DeselectedByNumber;
    }
}

}  // namespace

PlanLoop::PlanLoop(Console &console, ModuleSinks sinks, TestPlan plan, const Prepared &prepared,
                   PlanLoopOptions options, std::vector<RunConsumer *> lasting, bool colour)
    : console_(console), sinks_(sinks), plan_(std::move(plan)), prepared_(prepared), options_(std::move(options)),
      lasting_(std::move(lasting)), colour_(colour) {
    // Comes before any module call: the event store reads its log file pointer without a lock on
    // the module's threads.
    station_log_.emplace(options_.log_file, sinks_.events);
    host_ = std::make_unique<Host>(prepared_.module);
}

PlanLoop::~PlanLoop() = default;

bool PlanLoop::close() { return station_log_->close(console_); }

PlanRun PlanLoop::run(const Turn &turn, PlanRunEnd &end) {
    OutputOptions output;
    output.log_level = options_.log_level;
    // Standard output carries the event stream: nothing else goes there.
    output.quiet = options_.quiet || events_on_stdout();
    output.show_results = false;
    output.show_readings = false;
    output.keep_events = true;
    Session session(*host_, sinks_, console_, output);

    // An empty path leaves the optional unset, and that report is then neither created nor added
    // to the runner.
    std::optional<ReportFileOutput> json_file, junit_file;
    if (!turn.report.empty()) json_file.emplace(console_, turn.report, "report", json_report);
    if (!turn.junit.empty()) junit_file.emplace(console_, turn.junit, "JUnit report", junit_report);

    PlanRun run = plan_run_of(plan_);
    // Each unit's and each repeat's recording a file of its own, named as its reports are.
    for (ItemRun &r : run.items) {
        if (!r.item.record) continue;
        std::filesystem::path record(*r.item.record);
        // A name prefix takes precedence over repeat numbering. With records_as "A7", a record
        // "out/v.csv" becomes "out/A7-v.csv", or "day/A7-v.csv" when records_in is "day".
        if (!turn.records_as.empty()) {
            std::filesystem::path folder = turn.records_in.empty() ? record.parent_path() : std::filesystem::path(turn.records_in);
            r.item.record = (folder / (turn.records_as + "-" + record.filename().string())).string();
        } else if (turn.repeat) {
            r.item.record = repeat_path(*r.item.record, turn.repeat, turn.repeats);
        }
    }
    select_items(run, options_.selection);
    run.module_path = options_.module_path;
    run.device = prepared_.device;
    run.calibration = prepared_.calibration;
    run.started_at = utc_now();
    run.identity = identity_of(options_, plan_, prepared_);
    run.identity.run_uuid = random_uuid();
    // Must precede mark_unit() below, which frames the log with this serial and writes no frame
    // when it is empty.
    if (!turn.serial.empty()) run.identity.serial = turn.serial;
    // Name and hash change together, so the identity never pairs one profile's name with another's
    // hash.
    if (!turn.device.empty()) {
        run.device = run.identity.device_name = turn.device;
        run.identity.device_sha256 = turn.device_sha256;
    }
    run.repeat = turn.repeat;

    TerminalOutput terminal(console_, options_.quiet, colour_, turn.big_verdict);
    PlanRunner runner(session, console_);
    // Stopping at the first failure overrides a failure limit: with both set and a limit of 3, the
    // run stops after 1. A limit of 0 or less means none.
    if (options_.exit_first) runner.stop_after_failures(1, Skip::AfterFailure);
    else if (options_.max_fail > 0) runner.stop_after_failures(options_.max_fail, Skip::AfterMaxFail);
    runner.mark_marginal(options_.marginal_share);
    if (json_file) runner.add(*json_file);
    if (junit_file) runner.add(*junit_file);
    if (!events_on_stdout()) runner.add(terminal);
    for (RunConsumer *c : lasting_) runner.add(*c);
    for (RunConsumer *c : turn.more) runner.add(*c);
    if (step_taker_) runner.on_step(step_taker_);
    station_log_->mark_unit(true, run.identity.serial);
    end = runner.run(run);
    station_log_->mark_unit(false, run.identity.serial);
    // Does not return: the process exits without running destructors, so the closing mark has to
    // be made before it and the caller never receives a stuck run.
    if (end.stuck) give_up_on_stuck_module(console_, end.stuck_reason);
    return run;
}

}  // namespace kivhost
