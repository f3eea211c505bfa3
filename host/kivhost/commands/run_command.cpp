/*
 * Runs one subcommand of the module as a one-item session and turns its outcome into an exit
 * status. The options are checked first, so bad input throws before prepare() is called. Then the
 * sinks, console and host are built and handed to the session, which goes through init, the one
 * item and deinit in that order. The ItemRun carries the status, stream, judgement and record
 * outcome from the session to the printing, which comes before deinit except for the final
 * verdict.
 */
#include "commands/run_command.h"

#include "common/errors.h"
#include "results/results_db.h"
#include "input/parameter_keys.h"
#include "run/module_host.h"
#include "run/plan_runner.h"
#include "run/session.h"

namespace kivhost {

int command_run(const CommonOptions &o, const std::string &subcmd,
                const std::vector<std::string> &args, std::optional<double> seconds, double timeout,
                const StreamLimits &limits, const std::string &record_file) {
    if (seconds) check_duration("--seconds", *seconds);
    check_duration("--timeout", timeout);
    TestItem item;
    item.name = subcmd;
    item.subcmd = subcmd;
    item.params = parse_params(args);
    item.seconds = seconds;
    item.timeout = timeout;
    item.limits = limits;
    if (seconds && subcmd != "kiv") throw InputError("--seconds applies only to \"kiv\"");
    std::vector<NamedFile> outputs;
    if (!o.log_file.empty()) outputs.push_back({o.log_file, "--log-file '" + o.log_file + "'", ""});
    if (!record_file.empty()) {
        if (subcmd != "kiv") throw InputError("--record applies only to \"kiv\"");
        check_record_path(record_file);
        outputs.push_back({record_file, "--record '" + record_file + "'", ""});
        item.record = record_file;
    }
    std::vector<NamedFile> inputs;
    if (!o.device.empty()) inputs.push_back({o.device, "the device profile '" + o.device + "'", ""});
    // A line's history is no place for a record either, though run stores nothing in it.
    for (NamedFile &f : kept_files()) inputs.push_back(std::move(f));
    check_records_overwrite_nothing(outputs, inputs);
    if (!limits.empty() && subcmd != "kiv") throw InputError("stream limits apply only to \"kiv\"");
    if (auto problem = check_stream_limits(limits)) throw InputError(*problem);
    // With the option set, neither the names nor the values are checked, so a misspelt key goes on
    // to the module as given.
    if (!o.allow_unknown_params) {
        std::vector<std::string> keys;
        for (const auto &[key, value] : item.params) keys.push_back(key);
        if (auto message = unknown_parameter(subcmd, keys))
            throw InputError(*message + "; --allow-unknown-params passes it on");
        if (auto problem = parameter_value_problem(item.params))
            throw InputError(problem->message + "; --allow-unknown-params passes it on");
    }

    Prepared prepared = prepare(o, outputs);
    ModuleSinks sinks = ModuleSinks::process();
    StationLog station_log(o.log_file, sinks.events);
    Console console;
    Host host(prepared.module);
    OutputOptions output;
    output.log_level = o.log_level.value_or(3);
    output.quiet = o.quiet;
    // Locals are destroyed in reverse order, so the session goes before the console, host and
    // sinks it was given; keep it declared after them.
    Session session(host, sinks, console, output);

    if (!session.init()) give_up_on_stuck_module(console, "no answer from module_init");
    ItemRun item_run(item);
    session.run(item_run);
    // Tested before anything is printed and before deinit, which would call into the same module
    // that has not answered.
    if (item_run.state == ItemState::NoAnswer) give_up_on_stuck_module(console, item_run.note);
    if (item_run.stream)
        for (const std::string &line : summary_lines(*item_run.stream)) console.line(line);
    if (item_run.board)
        for (const Measurement &m : item_run.board->reported) console.line("measured: " + describe(m));
    if (item_run.judgement) {
        for (const Measurement &m : item_run.judgement->measurements) console.line("judged: " + describe(m));
        console.line("stream: " + (item_run.judgement->passed() ? std::string("PASS")
                                                                : "FAIL: " + item_run.judgement->failure_text()));
    }
    // A failed record does not end the command here: the flag is held until the verdict has been
    // printed.
    bool recorded = tell_record(console, item_run.recorded);
    if (!session.deinit()) give_up_on_stuck_module(console, "no answer from module_deinit");
    // Closed only after deinit, so that events from module_deinit can still reach the log.
    if (!station_log.close(console)) recorded = false;
    // The module's status and kivhost's verdict in one line: a stream can fail with status 0.
    console.line("status: " + std::to_string(item_run.status) + " from the module; verdict: " +
                 (item_run.module_ok() ? "PASS" : "FAIL") +
                 (item_run.judgement && !item_run.judgement->passed() ? " (kivhost's judgement of the stream)" : ""));
    // The order decides which status wins: a stop signal, then a failed record or log, then the
    // verdict. A run that passed but lost its record therefore returns kExitOutputFailed, not 0.
    // The argument is true only for "kiv" without --seconds, a stream with no set end.
    if (auto code = signal_exit(subcmd == "kiv" && !seconds)) return finish(console, *code);
    if (!recorded) return finish(console, kExitOutputFailed);
    // A stream without a single reading failed, whatever the status said.
    return finish(console, item_run.module_ok() ? 0 : kExitFailed);
}


}  // namespace kivhost
