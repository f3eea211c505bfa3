/*
 * Runs one test plan on one loaded module and feeds the run to its outputs. command_plan loads the
 * plan, checks that the output files clash with no input or with each other, and opens the
 * database, all before prepare loads the module. It then fills a PlanRun with who, what and where,
 * and PlanRunner passes that run to the consumers added to it: report files, terminal and
 * database. The exit status is settled last, from the most serious outcome down.
 */
#include "commands/plan_command.h"

#include <chrono>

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

namespace kivhost {

namespace {

// The run appended to the results database once it has ended; told in one line when it could
// not be.
class ResultsOutput : public RunConsumer {
  public:
    // Keeps references only, so the console and the database must outlive this object.
    ResultsOutput(Console &console, std::optional<ResultsDb> &db) : console_(console), db_(db) {}

    void run_finished(const PlanRun &run) override {
        if (!db_) return;
        try {
            db_->append(run);
        } catch (const DbError &e) {
            // The failure is told and remembered instead of thrown on, so it does not break off
            // the run's ending; ok() reports it afterwards.
            tell_error(console_, e.what());
            failed_ = true;
        }
    }
    bool ok() const override { return !failed_; }

  private:
    Console &console_;
    std::optional<ResultsDb> &db_;
    bool failed_ = false;
};

// Gathers what identifies the run from the options, the plan and the loaded module. It needs the
// result of prepare, because the descriptor is read through prepared.module.
RunIdentity identity_of(const CommonOptions &o, const TestPlan &plan, const Prepared &prepared) {
    RunIdentity id;
    id.kivhost_version = kivhost_version();
    id.host_name = host_name();
    id.serial = o.serial;
    // The command line wins: with --station unset, the plan's station is used.
    id.station = !o.station.empty() ? o.station : plan.station;
    id.line = plan.line;
    id.operator_name = o.operator_name;
    id.module = FileIdentity::of(o.module);
    id.descriptor_version = prepared.module->version;
    // A null text in the descriptor becomes an empty string, since std::string cannot be assigned
    // from null.
    id.descriptor_name = prepared.module->name ? prepared.module->name : "";
    id.descriptor_author = prepared.module->author ? prepared.module->author : "";
    id.extra_commands = extra_commands(prepared.module);
    id.device_name = prepared.device;
    id.device_sha256 = prepared.device_sha256;
    id.plan = FileIdentity::of(plan.path);
    if (o.seed) id.seed = static_cast<uint64_t>(*o.seed);
    id.started = std::chrono::system_clock::now();
    // Starts equal to started, so the identity holds a valid end time from the beginning.
    id.ended = id.started;
    return id;
}

}  // namespace

int command_plan(const CommonOptions &o, const PlanOptions &p) {
    TestPlan plan = load_test_plan(p.plan_file, o.allow_unknown_params);
    if (same_file(p.report, p.junit))
        throw InputError("--report and --junit name the same file '" + p.report + "'");
    Console console;
    // Each stays empty unless its path was given. They are declared before the runner, which is
    // handed references to them, and so are destroyed after it.
    std::optional<ReportFileOutput> json_file, junit_file;
    if (!p.report.empty()) json_file.emplace(console, p.report, "report", json_report);
    if (!p.junit.empty()) junit_file.emplace(console, p.junit, "JUnit report", junit_report);
    // No output may take the place of an input, the database (given or default) or another output.
    std::vector<NamedFile> outputs, inputs{{p.plan_file, "the plan '" + p.plan_file + "'", ""}};
    if (!p.report.empty()) outputs.push_back({p.report, "--report '" + p.report + "'", ""});
    if (!p.junit.empty()) outputs.push_back({p.junit, "--junit '" + p.junit + "'", ""});
    if (!o.log_file.empty()) outputs.push_back({o.log_file, "--log-file '" + o.log_file + "'", ""});
    // Items may name record files of their own; item.where goes along to say where in the plan the
    // name came from.
    for (const TestItem &item : plan.items)
        if (item.record)
            outputs.push_back({*item.record, "record '" + *item.record + "' of item '" + item.name + "'", item.where});
    if (!o.device.empty()) inputs.push_back({o.device, "the device profile '" + o.device + "'", ""});
    if (!p.db.none) {
        // Without a path the default database is protected as well, since the run will be written
        // there. database_files may name more than one file for a database.
        std::string db = p.db.path.empty() ? default_results_path() : p.db.path;
        for (NamedFile &f : database_files(db, p.db.path.empty() ? "the results database '" + db + "'" : "--db '" + db + "'"))
            inputs.push_back(std::move(f));
    }
    check_records_overwrite_nothing(outputs, inputs);
    // Before the module is loaded: a database that cannot take the run stops it here, as bad
    // input (a missing folder is one for --db as it is for --report).
    std::optional<ResultsDb> results = [&] {
        // A DbError becomes an InputError here, while one raised by the append after the run is
        // handled in ResultsOutput and counts as a failed output.
        try {
            return open_run_db(p.db);
        } catch (const DbError &e) {
            throw InputError(e.what());
        }
    }();
    Prepared prepared = prepare(o, outputs);
    // Opened only after prepare has checked the outputs, so a log path that clashes with a profile
    // file is refused before the file is touched.
    StationLog station_log(o.log_file);

    Host host(prepared.module);
    OutputOptions output;
    output.log_level = o.log_level.value_or(5);  // the report keeps every line anyway
    output.quiet = o.quiet;
    output.show_results = false;
    output.show_readings = false;
    output.keep_events = true;
    Session session(host, console, output);

    PlanRun run = plan_run_of(plan);
    run.module_path = o.module;
    run.device = prepared.device;
    run.calibration = prepared.calibration;
    run.started_at = utc_now();
    run.identity = identity_of(o, plan, prepared);

    TerminalOutput terminal(console, o.quiet, colour_on(console));
    ResultsOutput database(console, results);
    PlanRunner runner(session, console);
    if (json_file) runner.add(*json_file);
    if (junit_file) runner.add(*junit_file);
    runner.add(terminal);
    runner.add(database);
    // Closing waits until module_deinit is over, so lines logged during that call can still reach
    // the station log.
    runner.after_deinit([&] { return station_log.close(console); });
    PlanRunEnd end = runner.run(run);
    if (!end.started) return finish(console, kExitOutputFailed);
    // Comes before any normal return, because returning would run destructors while a thread is
    // still inside the module.
    if (end.stuck) give_up_on_stuck_module(console, end.stuck_reason);
    // The argument false makes Ctrl-C count as an interruption here, with status 130, even if the
    // items run so far passed.
    if (auto code = signal_exit(false)) return finish(console, *code);
    // Checked before the verdict: a run with a failed item and an unwritten report ends with
    // kExitOutputFailed, not kExitFailed.
    if (!end.outputs_ok) return finish(console, kExitOutputFailed);
    return finish(console, run.all_passed() ? 0 : kExitFailed);
}

}  // namespace kivhost
