#include "commands/plan_command.h"

#include <chrono>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/identity.h"
#include "commands/info_commands.h"
#include "report/json_report.h"
#include "report/junit_report.h"
#include "report/report_files.h"
#include "report/terminal_output.h"
#include "run/module_host.h"
#include "run/plan_runner.h"
#include "run/session.h"
#include "input/plan_selection.h"
#include "report/event_stream.h"
#include "common/text_table.h"

namespace kivhost {

namespace {

RunIdentity identity_of(const CommonOptions &o, const TestPlan &plan, const Prepared &prepared) {
    RunIdentity id;
    id.kivhost_version = kivhost_version();
    id.host_name = host_name();
    id.serial = o.serial;
    id.station = !o.station.empty() ? o.station : plan.station;
    id.line = !o.line.empty() ? o.line : plan.line;
    id.operator_name = o.operator_name;
    id.module = FileIdentity::of(o.module);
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
    for (size_t i = 0; i < run.items.size(); ++i) {
        ItemSelection::Why why = selection.of(i, run.items[i].item);
        if (why == ItemSelection::Why::NotKeyword) run.items[i].skipped = Skip::Deselected;
        if (why == ItemSelection::Why::NotNumber) run.items[i].skipped = Skip::DeselectedByNumber;
    }
}

}  // namespace

std::string repeat_path(const std::string &path, int repeat, int repeats) {
    if (path.empty() || repeats <= 1) return path;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) dot = path.size();
    std::string number = std::to_string(repeat);
    size_t width = std::to_string(repeats).size();
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return path.substr(0, dot) + "-" + number + path.substr(dot);
}

PlanBench::PlanBench(const CommonOptions &o, const PlanOptions &p)
    : common_(o), options_(p), plan_(load_test_plan(p.plan_file, o.allow_unknown_params)) {
    if (same_file(p.report, p.junit))
        throw InputError("--report and --junit name the same file '" + p.report + "'");
    // No output may take the place of an input, the database (given or default) or another output.
    std::vector<NamedFile> outputs, inputs{{p.plan_file, "the plan '" + p.plan_file + "'", ""}};
    if (!p.report.empty()) outputs.push_back({p.report, "--report '" + p.report + "'", ""});
    if (!p.junit.empty()) outputs.push_back({p.junit, "--junit '" + p.junit + "'", ""});
    if (!p.events.empty() && p.events != "-") outputs.push_back({p.events, "--events '" + p.events + "'", ""});
    if (!o.log_file.empty()) outputs.push_back({o.log_file, "--log-file '" + o.log_file + "'", ""});
    for (const TestItem &item : plan_.items)
        if (item.record)
            outputs.push_back({*item.record, "record '" + *item.record + "' of item '" + item.name + "'", item.where});
    if (!o.device.empty()) inputs.push_back({o.device, "the device profile '" + o.device + "'", ""});
    if (!p.db.none && !is_postgres_target(p.db.db)) {
        std::string db = p.db.db.empty() ? default_results_path() : p.db.db;
        for (NamedFile &f : database_files(db, p.db.db.empty() ? "the results database '" + db + "'" : "--db '" + db + "'"))
            inputs.push_back(std::move(f));
    }
    check_records_overwrite_nothing(outputs, inputs);
    // A report that cannot be written at all is bad input before anything runs.
    if (!p.report.empty()) AtomicFile(repeat_path(p.report, 1, p.repeat), "report").check();
    if (!p.junit.empty()) AtomicFile(repeat_path(p.junit, 1, p.repeat), "JUnit report").check();
    selection_ = ItemSelection(plan_, p.keywords, p.numbers);
    if (!p.events.empty()) events_ = std::make_unique<EventStream>(console_, p.events);
    // Before the module is loaded: a database that cannot take the run stops it here, a file as
    // bad input (a missing folder is one for --db as it is for --report), a server that refuses
    // (a wrong password, an unknown host) as a failed output, exit status 3.
    try {
        results_ = RunResults::open(p.db, [this](const std::string &line) { tell_error(console_, line); });
    } catch (const DbError &e) {
        if (is_postgres_target(p.db.db)) throw;
        throw InputError(e.what());
    }
    prepared_ = prepare(o, outputs);
    station_log_.emplace(o.log_file);
    host_ = std::make_unique<Host>(prepared_.module);
    colour_ = colour_on(console_);
}

PlanBench::~PlanBench() = default;

bool PlanBench::close() { return station_log_->close(console_); }

PlanRun PlanBench::run(const Unit &unit, PlanRunEnd &end) {
    OutputOptions output;
    output.log_level = common_.log_level.value_or(5);  // the report keeps every line anyway
    // Standard output carries the event stream: nothing else goes there.
    output.quiet = common_.quiet || events_on_stdout();
    output.show_results = false;
    output.show_readings = false;
    output.keep_events = true;
    Session session(*host_, console_, output);

    std::optional<ReportFileOutput> json_file, junit_file;
    if (!unit.report.empty()) json_file.emplace(console_, unit.report, "report", json_report);
    if (!unit.junit.empty()) junit_file.emplace(console_, unit.junit, "JUnit report", junit_report);

    PlanRun run = plan_run_of(plan_);
    select_items(run, selection_);
    run.module_path = common_.module;
    run.device = prepared_.device;
    run.calibration = prepared_.calibration;
    run.started_at = utc_now();
    run.identity = identity_of(common_, plan_, prepared_);
    run.identity.run_uuid = random_uuid();
    if (!unit.serial.empty()) run.identity.serial = unit.serial;
    if (!unit.device.empty()) {
        run.device = run.identity.device_name = unit.device;
        run.identity.device_sha256 = unit.device_sha256;
    }
    run.repeat = unit.repeat;

    TerminalOutput terminal(console_, common_.quiet, colour_, unit.big_verdict);
    PlanRunner runner(session, console_);
    if (options_.exit_first) runner.stop_after_failures(1, Skip::AfterFailure);
    else if (options_.max_fail > 0) runner.stop_after_failures(options_.max_fail, Skip::AfterMaxFail);
    runner.mark_marginal(options_.marginal_percent / 100);
    if (json_file) runner.add(*json_file);
    if (junit_file) runner.add(*junit_file);
    if (!events_on_stdout()) runner.add(terminal);
    if (results_) {
        std::error_code ignored;
        results_->set_report(unit.report.empty() ? "" : std::filesystem::absolute(unit.report, ignored).string());
        runner.add(*results_);
    }
    if (events_) runner.add(*events_);
    for (RunConsumer *c : unit.more) runner.add(*c);
    station_log_->mark_unit(true, run.identity.serial);
    end = runner.run(run);
    station_log_->mark_unit(false, run.identity.serial);
    if (end.stuck) give_up_on_stuck_module(console_, end.stuck_reason);
    return run;
}

namespace {

void list_plan(Console &console, const TestPlan &plan) {
    for (const std::string &line : columns(plan_listing(plan))) console.line(line);
}

}  // namespace

int command_plan(const CommonOptions &o, const PlanOptions &p) {
    if (p.list) {
        TestPlan plan = load_test_plan(p.plan_file, o.allow_unknown_params);
        Console console;
        list_plan(console, plan);
        return finish(console, 0);
    }
    PlanBench bench(o, p);
    Console &console = bench.console();
    int passed = 0, ran = 0;
    bool outputs_ok = true;
    for (int repeat = 1; repeat <= p.repeat; ++repeat) {
        PlanBench::Unit unit;
        unit.repeat = p.repeat > 1 ? repeat : 0;
        unit.report = repeat_path(p.report, repeat, p.repeat);
        unit.junit = repeat_path(p.junit, repeat, p.repeat);
        PlanRunEnd end;
        PlanRun run = bench.run(unit, end);
        if (!end.started) return finish(console, kExitOutputFailed);
        ++ran;
        bool run_passed = run.passed();
        passed += run_passed;
        outputs_ok = outputs_ok && end.outputs_ok;
        if (p.repeat > 1 && !bench.events_on_stdout())
            console.line("repeat " + std::to_string(repeat) + "/" + std::to_string(p.repeat) + ": " +
                         outcome_text(run_verdict(run)));
        if (run.interrupted() || !outputs_ok) break;
        if (p.until_fail && !run_passed) break;
    }
    if (!bench.close()) outputs_ok = false;
    if (p.repeat > 1 && !bench.events_on_stdout())
        console.line(std::to_string(ran) + " of " + std::to_string(p.repeat) + " repeats run: " +
                     std::to_string(passed) + " passed, " + std::to_string(ran - passed) + " did not");
    if (auto code = signal_exit(false)) return finish(console, *code);
    if (!outputs_ok) return finish(console, kExitOutputFailed);
    return finish(console, passed == ran ? 0 : kExitFailed);
}

}  // namespace kivhost
