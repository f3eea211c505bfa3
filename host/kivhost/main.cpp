// kivhost: loads kiv_sensor.so as the factory test host does and runs its tests against the
// simulated phone: one test from the command line, or a whole plan with reports.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "phone/calibration_library.h"
#include "common/console.h"
#include "phone/device_profile.h"
#include "common/identity.h"
#include "commands/info_commands.h"
#include "common/input_checks.h"
#include "common/bounds.h"
#include "common/install_layout.h"
#include "run/station_log.h"
#include "input/log_import.h"
#include "report/measurement_forms.h"
#include "run/module_host.h"
#include "judge/outcome.h"
#include "input/parameter_keys.h"
#include "judge/readings.h"
#include "run/stream_recorder.h"
#include "report/reports.h"
#include "commands/report_command.h"
#include "common/atomic_file.h"
#include "commands/results_commands.h"
#include "report/run_identity.h"
#include "run/session.h"
#include "run/stream_collector.h"
#include "input/test_plan.h"
#include "common/text_table.h"

namespace kivhost {

extern const char kDefaultProfileText[];  // profiles/good-phone.toml, compiled in

namespace {

// Whoever is still writing standard output gets a moment, not the rest of the run.
constexpr double kFinalOutputWait = 2;

struct CommonOptions {
    std::string module = in_lib_dir(KIVHOST_DEFAULT_MODULE);
    std::string device;       // empty: the built-in phone
    std::string calibration;  // empty: as the profile says, else "default"
    std::optional<int> log_level;
    bool quiet = false;
    std::string log_file;  // empty: no station log
    bool allow_unknown_params = false;
    // Who and where, for the reports; a plan's station and line are overridden by these.
    std::string serial, station, operator_name;
    std::optional<int64_t> seed;  // every simulated sensor's noise seed, over the profile's
};

void add_module_option(CLI::App *command, CommonOptions &o) {
    command->add_option("--module", o.module, "Test module to load")->capture_default_str();
}

// A seed is a whole number from 0 to 2^63 - 1, in decimal.
std::string seed_text(const std::string &text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return "'" + printable(text) + "' is no whole number from 0 to " +
               std::to_string(std::numeric_limits<int64_t>::max());
    return "";
}

void add_common_options(CLI::App *command, CommonOptions &o, int default_level) {
    add_module_option(command, o);
    command->add_option("--device", o.device,
                        "Device profile (TOML) for the simulated phone; default: a phone lying "
                        "still on a table");
    command->add_option("--calibration", o.calibration,
                        "Calibration library to offer: a path, 'default', 'nosym' (one without "
                        "the sensorcali symbol) or 'none'; overrides the profile");
    command->add_option("--log-level", o.log_level,
                        "Show log lines of this level and above (default " +
                            std::to_string(default_level) + ")")
        ->check(CLI::Range(0, 9));
    command->add_flag("-q,--quiet", o.quiet,
                      "No log lines, readings or progress lines: only results, the table and the "
                      "status");
    command->add_flag("--allow-unknown-params", o.allow_unknown_params,
                      "Pass parameter keys the sub-command does not read (for a module that reads "
                      "more); without it such a key is bad input");
    command->add_option("--log-file", o.log_file,
                        "Write every log line of the module here, as a factory host's log "
                        "(kivhost import-log reads it)");
    command->add_option("--seed", o.seed,
                        "Noise seed for every simulated sensor, over the profile's; 0 gives the "
                        "usual noise")
        ->check(seed_text);
}

// The station log, when one was asked for: opened once all input is checked, closed after the
// module's last call. False when a line could not be written.
class StationLog {
  public:
    explicit StationLog(const std::string &path) {
        if (path.empty()) return;
        file_.emplace(path);
        EventStore::get().set_log_file(&*file_);
    }
    bool close(Console &console) {
        if (!file_) return true;
        EventStore::get().set_log_file(nullptr);
        std::string error = file_->close();
        if (error.empty()) return true;
        console.flush(kFinalOutputWait);
        std::fprintf(stderr, "kivhost: %s\n", error.c_str());
        return false;
    }

  private:
    std::optional<LogFile> file_;
};

void add_identity_options(CLI::App *command, CommonOptions &o) {
    command->add_option("--serial", o.serial, "Serial number of the phone under test, for the reports");
    command->add_option("--station", o.station, "Test station, for the reports (overrides the plan's)");
    command->add_option("--operator", o.operator_name, "Who runs the test, for the reports");
}

// Colour for PASS and FAIL on a terminal, unless NO_COLOR asks for none.
bool colour_on(const Console &console) { return colour_wanted(console.terminal(), std::getenv("NO_COLOR")); }

// Everything a test needs, set up after all input has been checked.
struct Prepared {
    kiv_module_t *module;
    std::string device;
    std::string calibration;
    std::string device_sha256;  // of the profile as read
};

// The profile's SHA-256: of the file as given, or of the built-in text.
std::string profile_sha256(const std::string &path) {
    if (path.empty()) return sha256_hex(kDefaultProfileText);
    std::string error;
    auto facts = file_facts(path, error);
    return facts ? facts->sha256 : std::string();
}

// `records` are the run's records: none may overwrite a file the profile plays or builds on.
Prepared prepare(const CommonOptions &o, const std::vector<NamedFile> &records) {
    DeviceProfile profile = o.device.empty() ? default_device_profile() : load_device_profile(o.device);
    std::vector<NamedFile> read;
    for (const ProfileFile &f : profile.files)
        read.push_back({f.path, "the " + f.what + " '" + f.path + "' of the device profile", ""});
    check_records_overwrite_nothing(records, read);
    if (o.seed)
        for (sim::SimSensor &sensor : profile.sensors) sensor.signal.seed = static_cast<uint64_t>(*o.seed);
    kiv_module_t *module = load_module(o.module);
    apply_device_profile(profile);
    CalibrationSetup calibration;
    calibration.choice = !o.calibration.empty() ? o.calibration : profile.calibration.value_or("default");
    calibration.methods_null = profile.calibration_methods_null;
    calibration.outcomes = profile.calibration_outcomes;
    std::string loaded = offer_calibration_library(calibration);
    return {module, profile.source, loaded, profile_sha256(o.device)};
}

ParamList parse_params(const std::vector<std::string> &args) {
    ParamList params;
    std::set<std::string> seen;
    for (const std::string &arg : args) {
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            throw InputError("malformed parameter '" + arg + "': expected key=value");
        std::string key = arg.substr(0, eq);
        if (!seen.insert(key).second) throw InputError("parameter '" + key + "' is given twice");
        params.emplace_back(key, arg.substr(eq + 1));
    }
    std::sort(params.begin(), params.end());
    return params;
}


[[noreturn]] void give_up_on_stuck_module(Console &console, const std::string &why) {
    console.flush(kFinalOutputWait);
    std::fprintf(stderr, "kivhost: %s; the module is stuck, giving up\n", why.c_str());
    // A thread is still inside the module: no unloading, no destructors.
    _exit(1);
}

// A standard output that failed (not one whose reader went away) fails the command as a report
// that cannot be written does; a stop signal's status stands.
int output_failure(int error, int code) {
    if (error == 0) return code;
    std::fprintf(stderr, "kivhost: cannot write standard output: %s\n", std::strerror(error));
    return code == 0 || code == kExitFailed ? kExitOutputFailed : code;
}

// The end of a command: what is left of standard output is written, however slow the reader,
// unless a stop signal comes while kivhost waits for it; then it quits at once (the reports
// are already whole on disk).
int finish(Console &console, int code) {
    int signals = stop_signal_count();
    while (!console.flush(0.1)) {
        if (stop_signal_count() != signals) _exit(output_failure(console.write_error(), code));
    }
    return output_failure(console.write_error(), code);
}

void check_duration(const char *option, double seconds) {
    std::string problem = duration_problem(seconds);
    if (!problem.empty()) throw InputError(std::string(option) + " " + problem);
}

// The exit status a stop signal asks for: 128 + its number. Ctrl-C is also the way to end a
// stream that was given no duration, and that end is no failure.
std::optional<int> signal_exit(bool ctrl_c_ends_normally) {
    int signo = stop_signal();
    if (signo == 0 || (signo == SIGINT && ctrl_c_ends_normally)) return std::nullopt;
    return 128 + signo;
}

// A record's outcome told: its line on standard output, or its error on standard error.
// False when the record could not be written.
bool tell_record(Console &console, const std::optional<RecordOutcome> &recorded) {
    if (!recorded) return true;
    if (recorded->error.empty()) {
        console.line(record_summary(*recorded));
        return true;
    }
    console.flush(kFinalOutputWait);
    std::fprintf(stderr, "kivhost: %s\n", recorded->error.c_str());
    return false;
}

// The files of the run that a record must not overwrite, with `more` of the command's own.
std::vector<NamedFile> inputs_and_outputs(const CommonOptions &o, std::vector<NamedFile> more) {
    if (!o.log_file.empty()) more.push_back({o.log_file, "--log-file '" + o.log_file + "'", ""});
    if (!o.device.empty()) more.push_back({o.device, "the device profile '" + o.device + "'", ""});
    return more;
}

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
    std::vector<NamedFile> records;
    if (!record_file.empty()) {
        if (subcmd != "kiv") throw InputError("--record applies only to \"kiv\"");
        check_record_path(record_file);
        records.push_back({record_file, "--record '" + record_file + "'", ""});
        check_records_overwrite_nothing(records, inputs_and_outputs(o, {}));
        item.record = record_file;
    }
    if (!limits.empty() && subcmd != "kiv") throw InputError("stream limits apply only to \"kiv\"");
    if (auto problem = check_stream_limits(limits)) throw InputError(*problem);
    if (!o.allow_unknown_params) {
        std::vector<std::string> keys;
        for (const auto &[key, value] : item.params) keys.push_back(key);
        if (auto message = unknown_parameter(subcmd, keys))
            throw InputError(*message + "; --allow-unknown-params passes it on");
    }

    Prepared prepared = prepare(o, records);
    StationLog station_log(o.log_file);
    Console console;
    Host host(prepared.module);
    OutputOptions output;
    output.log_level = o.log_level.value_or(3);
    output.quiet = o.quiet;
    Session session(host, console, output);

    if (!session.init()) give_up_on_stuck_module(console, "no answer from module_init");
    ItemRecord record = session.run(item);
    if (record.state == ItemRecord::State::NoAnswer) give_up_on_stuck_module(console, record.note);
    if (record.stream)
        for (const std::string &line : summary_lines(*record.stream)) console.line(line);
    if (record.board)
        for (const Measurement &m : record.board->reported) console.line("measured: " + describe(m));
    if (record.judgement) {
        for (const Measurement &m : record.judgement->measurements) console.line("judged: " + describe(m));
        std::string verdict = record.judgement->passed() ? "PASS" : "FAIL";
        for (const std::string &f : record.judgement->failures) verdict += (verdict == "FAIL" ? ": " : "; ") + f;
        console.line("stream: " + verdict);
    }
    bool recorded = tell_record(console, record.recorded);
    if (!session.deinit()) give_up_on_stuck_module(console, "no answer from module_deinit");
    if (!station_log.close(console)) recorded = false;
    console.line("status: " + std::to_string(record.status));
    if (auto code = signal_exit(subcmd == "kiv" && !seconds)) return finish(console, *code);
    if (!recorded) return finish(console, kExitOutputFailed);
    // A stream without a single reading failed, whatever the status said.
    return finish(console, record.module_ok() ? 0 : kExitFailed);
}

std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string seconds_text(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", s);
    return buffer;
}

std::string result_column(const TestItem &item, const ItemRecord &r, bool colour) {
    if (r.state == ItemRecord::State::NotRun) return "not run";
    if (r.state == ItemRecord::State::Running) return "running";
    if (r.state == ItemRecord::State::NoAnswer) return r.note;
    std::string text;
    if (r.stream) {
        const StreamSummary &s = *r.stream;
        text = std::to_string(s.readings) + " readings";
        if (s.nonfinite) text += ", " + std::to_string(s.nonfinite) + " not finite";
        if (r.judgement && !r.judgement->measurements.empty())
            text += ": " + measurements_cell(r.judgement->measurements, colour);
        else if (s.rate_hz) {
            char rate[64];
            std::snprintf(rate, sizeof rate, " at %.1f Hz", *s.rate_hz);
            text += rate;
        }
        // The rules that are no measurement: no reading, a stuck sensor.
        if (r.judgement)
            for (const std::string &f : r.judgement->failures)
                if (f.rfind("sensor stuck", 0) == 0 || f == "no reading arrived") text += "; " + f;
    } else if (r.board && !r.board->reported.empty()) {
        text = r.board->sensor + ": " + measurements_cell(r.board->reported, colour);
    } else if (r.results_total > 0) {
        text = one_line(r.last_result);
    } else {
        text = item.subcmd == "calibration" ? "(no result text)" : "(no result)";
    }
    if (!r.note.empty() && !r.stream) text += " [" + r.note + "]";
    if (r.recorded && !r.recorded->error.empty()) text += " [" + r.recorded->error + "]";
    if (r.interrupted) text += " [interrupted]";
    return text;
}

void print_table(Console &console, const PlanRun &run) {
    bool colour = colour_on(console);
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", "item", "sub-command", "status", "verdict", "time", "result"});
    bool any_expected_failure = false;
    for (size_t i = 0; i < run.records.size(); ++i) {
        const TestItem &item = run.plan->items[i];
        const ItemRecord &r = run.records[i];
        std::string v = verdict(item, r);
        bool pass = v == "PASS";
        if (r.state != ItemRecord::State::Running) v = painted(r.outcome(item), colour);
        if (item.expect_fail && pass) {
            v += "*";
            any_expected_failure = true;
        }
        rows.push_back({std::to_string(i + 1), item.name, item.subcmd,
                        r.state == ItemRecord::State::Answered ? std::to_string(r.status) : "-", v,
                        r.state == ItemRecord::State::NotRun ? "-" : seconds_text(r.duration),
                        result_column(item, r, colour)});
    }
    console.line("");
    for (const std::string &line : columns(rows)) console.line(line);
    console.line("");
    if (any_expected_failure) console.line("* failed, as the item expects");
    console.line(summary_line(outcomes(run)) + (run.interrupted() ? " (interrupted)" : ""));
}

// Both reports, rewritten whole after every item. A failed write is told once per file and
// the run goes on; the run's status is 3 if a report's last write failed.
class Reports {
  public:
    Reports(const std::string &json, const std::string &junit)
        : json_(json, "report"), junit_(junit, "JUnit report") {
        if (same_file(json, junit))
            throw InputError("--report and --junit name the same file '" + json + "'");
        json_.check();
        junit_.check();
    }

    // False when a file could not be written this time.
    bool write(Console &console, const PlanRun &run) {
        bool ok = write_one(console, json_, json_failed_, [&] { return json_report(run); });
        return write_one(console, junit_, junit_failed_, [&] { return junit_report(run); }) && ok;
    }

  private:
    template <typename Make>
    bool write_one(Console &console, AtomicFile &file, bool &failed, Make make) {
        if (!file.enabled()) return true;
        try {
            file.write(make());
            failed = false;
            return true;
        } catch (const OutputError &e) {
            if (!failed) {
                console.flush(kFinalOutputWait);
                std::fprintf(stderr, "kivhost: %s\n", e.what());
            }
            failed = true;
            return false;
        }
    }

    AtomicFile json_, junit_;
    bool json_failed_ = false, junit_failed_ = false;
};

// The run kept in the results database or its spool; false, told in one line, when neither.
bool store_run(Console &console, std::optional<RunResults> &db, const PlanRun &run) {
    if (!db) return true;
    return db->store(run, [&](const std::string &line) {
        console.flush(kFinalOutputWait);
        std::fprintf(stderr, "kivhost: %s\n", line.c_str());
    });
}

int command_plan(const CommonOptions &o, const std::string &plan_file, const std::string &report,
                 const std::string &junit, const DbChoice &db_choice) {
    TestPlan plan = load_test_plan(plan_file, o.allow_unknown_params);
    Reports reports(report, junit);
    std::vector<NamedFile> records;
    for (const TestItem &item : plan.items)
        if (item.record)
            records.push_back({*item.record, "record '" + *item.record + "' of item '" + item.name + "'", item.where});
    std::vector<NamedFile> others = inputs_and_outputs(o, {{plan_file, "the plan '" + plan_file + "'", ""}});
    if (!report.empty()) others.push_back({report, "--report '" + report + "'", ""});
    if (!junit.empty()) others.push_back({junit, "--junit '" + junit + "'", ""});
    if (!db_choice.none && !db_choice.db.empty() && !is_postgres_target(db_choice.db))
        others.push_back({db_choice.db, "--db '" + db_choice.db + "'", ""});
    check_records_overwrite_nothing(records, others);
    // Before the module is loaded: a database that cannot take the run stops it here.
    std::optional<RunResults> results = RunResults::open(db_choice);
    Prepared prepared = prepare(o, records);
    StationLog station_log(o.log_file);

    Console console;
    Host host(prepared.module);
    OutputOptions output;
    output.log_level = o.log_level.value_or(5);  // the report keeps every line anyway
    output.quiet = o.quiet;
    output.show_results = false;
    output.show_readings = false;
    output.keep_events = true;
    Session session(host, console, output);

    PlanRun run;
    run.plan = &plan;
    run.module_path = o.module;
    run.module = prepared.module;
    run.device = prepared.device;
    run.calibration = prepared.calibration;
    run.started_at = utc_now();
    RunIdentity &id = run.identity;
    id.run_uuid = random_uuid();
    id.kivhost_version = kivhost_version();
    id.host_name = host_name();
    id.serial = o.serial;
    id.station = !o.station.empty() ? o.station : plan.station;
    id.line = plan.line;
    id.operator_name = o.operator_name;
    id.module = FileIdentity::of(o.module);
    id.descriptor_version = prepared.module->version;
    id.descriptor_name = prepared.module->name ? prepared.module->name : "";
    id.descriptor_author = prepared.module->author ? prepared.module->author : "";
    id.extra_commands = extra_commands(prepared.module);
    id.device_name = prepared.device;
    id.device_sha256 = prepared.device_sha256;
    id.plan = FileIdentity::of(plan_file);
    if (o.seed) id.seed = static_cast<uint64_t>(*o.seed);
    id.started = std::chrono::system_clock::now();
    id.ended = id.started;
    run.epoch_ns = session.epoch_ns();
    run.records.resize(plan.items.size());
    // Before the module is called: a report that cannot be written at all stops the run here.
    if (!reports.write(console, run)) return finish(console, kExitOutputFailed);

    bool records_written = true;
    bool stuck = !session.init();
    std::string stuck_reason = stuck ? "no answer from module_init" : "";
    size_t total = plan.items.size();
    for (size_t i = 0; i < total && !stuck && !host.interrupted(); ++i) {
        const TestItem &item = plan.items[i];
        std::string head = "[" + std::to_string(i + 1) + "/" + std::to_string(total) + "] " + item.name;
        auto progress = [&](const ItemRecord &r, uint64_t readings) {
            if (o.quiet) return;
            std::string note = head + " (" + item.subcmd + ")";
            if (item.subcmd == "kiv") note += ": " + std::to_string(readings) + " readings";
            note += ", " + seconds_text(session.now() - r.start);
            console.live(note);
        };
        // Marked as running, so a run that ends abruptly says where.
        run.records[i].state = ItemRecord::State::Running;
        run.records[i].start = session.now();
        run.duration = session.now();
        run.identity.ended = std::chrono::system_clock::now();
        reports.write(console, run);
        ItemRecord record = session.run(item, progress);
        if (!o.quiet) {
            console.clear_live();
            console.line(head + ": " + painted(record.outcome(item), colour_on(console)) + " (" +
                         seconds_text(record.duration) + ")");
        }
        if (!tell_record(console, record.recorded)) records_written = false;
        if (record.state == ItemRecord::State::NoAnswer) {
            stuck = true;
            stuck_reason = item.name + ": " + record.note;
        }
        run.records[i] = std::move(record);
        run.stop_signal = stop_signal();
        run.duration = session.now();
        run.identity.ended = std::chrono::system_clock::now();
        reports.write(console, run);
    }
    if (!stuck && !session.deinit()) {
        stuck = true;
        stuck_reason = "no answer from module_deinit";
    }
    run.stop_signal = stop_signal();
    run.duration = session.now();
    run.outside_log = session.take_outside_log();
    if (!stuck && !station_log.close(console)) records_written = false;
    // Finished: every item ran to its end, and the module answered throughout.
    run.finished = !stuck && !run.interrupted() &&
                   std::none_of(run.records.begin(), run.records.end(), [](const ItemRecord &r) {
                       return r.state == ItemRecord::State::NotRun || r.interrupted;
                   });

    run.identity.ended = std::chrono::system_clock::now();
    bool written = reports.write(console, run);
    print_table(console, run);
    if (!store_run(console, results, run)) written = false;
    if (stuck) give_up_on_stuck_module(console, stuck_reason);
    if (auto code = signal_exit(false)) return finish(console, *code);
    if (!written || !records_written) return finish(console, kExitOutputFailed);
    return finish(console, run.all_passed() ? 0 : kExitFailed);
}

int command_import_log(const std::string &log, const std::string &dir) {
    ImportedLog imported = import_log(read_input_file(log, "log", bounds::kReplayBytes), log);
    write_imported(imported, dir);
    size_t readings = 0;
    for (const ImportedSensor &s : imported.sensors) readings += s.samples.size();
    std::printf("%zu sensors (%zu readings), %zu board tests: %s/phone.toml, %s/board-tests.toml\n",
                imported.sensors.size(), readings, imported.board_tests.size(), dir.c_str(), dir.c_str());
    std::printf("run them again: kivhost plan %s/board-tests.toml --device %s/phone.toml\n", dir.c_str(),
                dir.c_str());
    return 0;
}

void add_query_options(CLI::App *command, QueryOptions &o) {
    command->add_option("--db", o.db, "Results database (default: the one kivhost plan writes)");
    command->add_option("--plan", o.plan, "Only runs of this plan (its name)");
    command->add_option("--since", o.since, "Only runs started at or after this date (YYYY-MM-DD) or UTC time");
    command->add_option("--station", o.station, "Only runs of this station");
    command->add_option("--line", o.line, "Only runs of this line");
    command->add_flag("--json", o.json, "As JSON");
}

std::string one_line_error(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace
}  // namespace kivhost

int main(int argc, char **argv) {
    using namespace kivhost;
    prepare_process();

    CLI::App app{"Loads a sensor test module as the factory test host does and runs its tests "
                 "against a simulated phone."};
    app.name("kivhost");
    app.set_version_flag("--version", std::string("kivhost ") + kivhost_version());
    app.require_subcommand(1);
    app.footer("Examples:\n"
               "  kivhost run pcba type=acc delay=20 z_min_limit=9.3 z_max_limit=10.3\n"
               "  kivhost run kiv type=acc delay=20 --seconds 5\n"
               "  kivhost plan plans/phone.toml --report report.json --junit junit.xml\n"
               "  kivhost report --html report.html report.json\n"
               "  kivhost report --html line.html --db results.sqlite --since 2026-12-01\n"
               "  kivhost sensors --device profiles/dead-gyroscope.toml");
    CommonOptions options;

    CLI::App *info = app.add_subcommand("info", "Print the module's descriptor");
    add_module_option(info, options);
    bool info_json = false;
    info->add_flag("--json", info_json, "As JSON, with the file's size and SHA-256");

    CLI::App *sensors = app.add_subcommand("sensors", "List the simulated phone's sensors");
    std::string sensors_device;
    sensors->add_option("--device", sensors_device, "Device profile (TOML); default: the built-in phone");

    CLI::App *run = app.add_subcommand(
        "run", "Run one test: module_init, one module_run, module_deinit. Exit status 0 when the "
               "module's status is 0, else 1");
    add_common_options(run, options, 3);
    std::string subcmd;
    std::vector<std::string> params;
    std::optional<double> seconds;
    double timeout = 30;
    run->add_option("subcmd", subcmd, "Sub-command: pcba, kiv, calibration, ...")->required();
    run->add_option("params", params, "Parameters for the module, as key=value");
    run->add_option("--seconds", seconds, "kiv: stream this long (default: until Ctrl-C)");
    run->add_option("--timeout", timeout, "Longest wait for the module to answer, in seconds")
        ->capture_default_str();
    std::string record_file;
    run->add_option("--record", record_file,
                    "kiv: write every reading to this CSV file (t,x,y,z), which a profile can replay");
    StreamLimits limits;
    std::vector<std::string> means, sds;
    run->add_option("--min-rate-hz", limits.min_rate_hz, "kiv: the stream fails below this rate");
    run->add_option("--max-rate-hz", limits.max_rate_hz, "kiv: the stream fails above this rate");
    run->add_option("--max-gap-ms", limits.max_gap_ms, "kiv: the stream fails on a longer gap");
    run->add_option("--mean", means, "kiv: AXIS=LOW,HIGH, the range of the axis's mean (repeatable)");
    run->add_option("--sd", sds, "kiv: AXIS=LOW,HIGH, the range of the axis's spread (repeatable)");

    CLI::App *plan = app.add_subcommand(
        "plan", "Run a test plan on one loaded module. Exit status 0 when every item passed");
    add_common_options(plan, options, 5);
    std::string plan_file, report, junit;
    plan->add_option("file", plan_file, "Test plan (TOML)")->required();
    plan->add_option("--report", report, "Write a JSON report of every item here");
    plan->add_option("--junit", junit, "Write a JUnit XML report here");
    add_identity_options(plan, options);
    DbChoice db_choice;
    plan->add_option("--db", db_choice.db,
                     "Results database to append the run to: a SQLite file (default: "
                     "$XDG_DATA_HOME/kivhost/results.sqlite, else ~/.local/share/kivhost/results.sqlite) or a "
                     "PostgreSQL server (postgresql://..., or libpq's key=value string)");
    plan->add_flag("--no-db", db_choice.none, "Record the run in no results database")->excludes("--db");

    QueryOptions stats_options;
    CLI::App *stats = app.add_subcommand(
        "stats", "Yields per item and the spread and capability (Cpk) of every measurement, from the "
                 "results database");
    add_query_options(stats, stats_options);

    LimitsOptions limits_options;
    CLI::App *limits_command = app.add_subcommand(
        "limits", "Limits proposed from the measurements of passing items in the results database");
    add_query_options(limits_command, limits_options);
    bool from_passing = false;
    limits_command->add_flag("--from-passing", from_passing, "From the items that passed (the only source yet)")
        ->required();
    limits_command->add_option("--sigma", limits_options.sigma, "Proposed limits: mean ± this many sd")
        ->capture_default_str();
    limits_command->add_option("--write-plan", limits_options.write_plan,
                               "Write a plan of the board tests seen, with the proposed limits");

    CLI::App *import = app.add_subcommand(
        "import-log", "Rebuild a phone from a station's log: a device profile replaying its readings "
                      "and a plan of its board tests");
    std::string log_path, import_dir;
    import->add_option("log", log_path, "The log (the module's lines, whatever prefix each carries)")->required();
    import->add_option("-o,--output", import_dir, "Folder to write phone.toml, board-tests.toml and the replays")
        ->required();

    CLI::App *report_page = app.add_subcommand(
        "report", "Write a plan's JSON report, or the yields and histograms of the results database, as one HTML "
                  "page with plots");
    ReportOptions report_options;
    report_page->add_option("--html", report_options.html, "The page to write (it needs no other file)")->required();
    report_page->add_option("report", report_options.report, "JSON report of a plan run (kivhost plan --report)");
    report_page->add_option("--db", report_options.history.db,
                            "Instead: yields and histograms from this results database");
    report_page->add_option("--plan", report_options.history.plan, "With --db: only runs of this plan (its name)");
    report_page->add_option("--since", report_options.history.since,
                            "With --db: only runs started at or after this date (YYYY-MM-DD) or UTC time");
    report_page->add_option("--station", report_options.history.station, "With --db: only runs of this station");
    report_page->add_option("--line", report_options.history.line, "With --db: only runs of this line");

    CLI::App *sync = app.add_subcommand(
        "sync", "Send the runs waiting in the spool to their PostgreSQL server, or a station's SQLite file's runs "
                "to one; each run lands once");
    SyncOptions sync_options;
    sync->add_option("--db", sync_options.db,
                     "The server (postgresql://..., or libpq's key=value string); default: every server runs wait for");
    sync->add_option("--from", sync_options.from, "Instead of the spool: every run of this SQLite results file");

    // CLI11 would call an unknown command a missing one.
    std::string first = argc > 1 ? argv[1] : "";
    std::string names;
    bool known = false;
    for (const CLI::App *command : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + command->get_name();
        known = known || command->get_name() == first;
    }
    if (!first.empty() && first[0] != '-' && !known) {
        std::fprintf(stderr, "kivhost: unknown command '%s' (%s; see kivhost --help)\n",
                     printable(first).c_str(), names.c_str());
        return kExitBadInput;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "kivhost: %s (see kivhost --help)\n", one_line_error(e.what()).c_str());
        return kExitBadInput;
    }

    try {
        if (info->parsed()) return command_info(options.module, info_json);
        if (sensors->parsed()) return command_sensors(sensors_device);
        if (import->parsed()) return command_import_log(log_path, import_dir);
        if (stats->parsed()) return command_stats(stats_options);
        if (limits_command->parsed()) return command_limits(limits_options);
        if (report_page->parsed()) return command_report(report_options);
        if (sync->parsed()) return command_sync(sync_options);
        if (run->parsed()) {
            for (auto [texts, ranges] : {std::pair{&means, &limits.mean}, std::pair{&sds, &limits.sd}}) {
                for (const std::string &text : *texts) {
                    std::string error;
                    auto range = parse_axis_range(text, error);
                    if (!range) throw InputError((texts == &means ? "--mean: " : "--sd: ") + error);
                    (*ranges)[range->first] = range->second;
                }
            }
            return command_run(options, subcmd, params, seconds, timeout, limits, record_file);
        }
        return command_plan(options, plan_file, report, junit, db_choice);
    } catch (const InputError &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kivhost: %s\n", one_line_error(e.what()).c_str());
        return kExitBadInput;
    } catch (const OutputError &e) {
        std::fprintf(stderr, "kivhost: %s\n", one_line_error(e.what()).c_str());
        return kExitOutputFailed;
    } catch (const DbError &e) {
        std::fprintf(stderr, "kivhost: %s\n", one_line_error(e.what()).c_str());
        return kExitOutputFailed;
    }
}
