// kivhost: loads kiv_sensor.so as the factory test host does and runs its tests against the
// simulated phone: one test from the command line, or a whole plan with reports. This file is
// the command line; each command lives in commands/.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/command_common.h"
#include "commands/db_command.h"
#include "commands/history_command.h"
#include "commands/import_log_command.h"
#include "commands/info_commands.h"
#include "commands/plan_command.h"
#include "commands/report_command.h"
#include "commands/limits_command.h"
#include "commands/stats_command.h"
#include "commands/sync_command.h"
#include "commands/run_command.h"
#include "commands/serve_command.h"
#include "commands/station_command.h"
#include "common/errors.h"
#include "common/identity.h"
#include "common/input_checks.h"
#include "common/install_layout.h"
#include "input/parameter_keys.h"
#include "common/visible_text.h"
#include "input/station_file.h"
#include "results/results_store.h"
#include "run/module_host.h"

namespace kivhost {
namespace {

// Turns a command line into one call of a command function and its result into an exit status. The
// helpers register options on CLI11 commands, and CLI11 writes the values into option structs that
// main owns. Order matters: commands and options are registered first, then check_option_values
// adds its checks to them, then the line is parsed, and only then is a station's settings file
// laid under what the command line gave. Problems found on the way become one-line messages on
// standard error, with connection strings masked. Before main starts, closed standard streams are
// given a descriptor.
void add_module_option(CLI::App *command, CommonOptions &o) {
    command->add_option("--module", o.module, "Test module to load")->capture_default_str();
}

// A seed is a whole number from 0 to 2^63 - 1, in decimal.
std::string seed_text(const std::string &text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end has to be compared too:
    // "12x" reads as 12 with "x" left over and is refused. An empty text or a leading plus sign is
    // an error, and 9223372036854775808, one past the largest value, is reported as out of range.
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        return "'" + printable(text) + "' is no whole number from 0 to " +
               std::to_string(std::numeric_limits<int64_t>::max());
    // CLI11 takes an empty string from a check as accepted and any other text as the reason for
    // refusing.
    return "";
}

// run, plan and station bind these options to the same CommonOptions, which works because a
// command line names one command. default_level only words the help of --log-level and does not
// set o.log_level, so a change to the level a command really starts from needs the number passed
// here changed as well.
void add_common_options(CLI::App *command, CommonOptions &o, int default_level) {
    add_module_option(command, o);
    command->add_option("--device", o.device,
                        "Device profile (TOML) for the simulated phone; default: a phone lying "
                        "still on a table");
    command->add_option("--calibration", o.calibration,
                        "Calibration library to offer: a path, 'default', 'nosym' (one without "
                        "the sensorcali symbol) or 'none'; overrides the profile");
    command->add_option("--log-level", o.log_level,
                        "Show the module's log lines of this level and more severe (0 shows every line, "
                        "9 the most severe only). Default " +
                            std::to_string(default_level) +
                            (default_level == 3 ? " for run (plan and station show from 5; their reports keep every line)"
                                                : " for plan and station (run shows from 3); the reports keep every line"))
        ->check(CLI::Range(0, 9));
    command->add_flag("-q,--quiet", o.quiet,
                      "No log lines, readings or progress lines: only results, the table and the "
                      "status");
    command->add_flag("--allow-unknown-params", o.allow_unknown_params,
                      "Pass the sub-command and its parameters on raw (for a module that reads more, "
                      "or to probe its conversions); without it an unknown sub-command, key or sensor "
                      "type, or a limit that is no finite decimal number, is bad input");
    command->add_option("--log-file", o.log_file,
                        "Write every log line of the module here, as a factory host's log "
                        "(kivhost import-log reads it)");
    command->add_option("--seed", o.seed,
                        "Noise seed for every simulated sensor, over the profile's; 0 gives the "
                        "usual noise")
        ->check(seed_text);
}

// A name stored with the run is text: bytes that are no UTF-8 would be refused by a server
// after the unit was tested, so they are refused before the module loads.
std::string utf8_text(const std::string &text) {
    for (size_t at = 0; at < text.size();) {
        // A length of 0 marks a byte that starts no valid sequence. Stepping by the whole length
        // keeps the later bytes of a character from being tested as starts of their own: a
        // two-byte letter moves the position by 2, a plain ASCII one by 1.
        size_t n = utf8_sequence_length(text, at);
        if (n == 0) return "'" + visible(text) + "' holds bytes that are no UTF-8";
        at += n;
    }
    return "";
}

// The station log, when one was asked for: opened once all input is checked, closed after the
// module's last call. False when a line could not be written.
void add_identity_options(CLI::App *command, CommonOptions &o) {
    // The checks run while the line is parsed, before any command function is called, so a bad
    // name stops the run before a unit is touched.
    command->add_option("--serial", o.serial, "Serial number of the phone under test, for the reports")
        ->check(utf8_text);
    command->add_option("--station", o.station, "Test station, for the reports (overrides the plan's)")
        ->check(utf8_text);
    command->add_option("--operator", o.operator_name, "Who runs the test, for the reports")->check(utf8_text);
}

// Colour for PASS and FAIL on a terminal, unless NO_COLOR asks for none.

void add_query_options(CLI::App *command, QueryOptions &o) {
    command->add_option("--db", o.db, "Results database (default: the one kivhost plan writes)");
    command->add_option("--plan", o.plan, "Only runs of this plan (its name)");
    // The start is included and the end is not, so ranges that meet at a date share no run:
    // --until 2026-12-01 and --since 2026-12-01 split the runs cleanly in two.
    command->add_option("--since", o.since, "Only runs started at or after this date (YYYY-MM-DD) or UTC time");
    command->add_option("--until", o.until, "Only runs started before this date (YYYY-MM-DD) or UTC time");
    command->add_option("--station", o.station, "Only runs of this station");
    command->add_option("--line", o.line, "Only runs of this line");
    command->add_flag("--json", o.json, "As JSON");
}


void add_db_options(CLI::App *command, DbChoice &db) {
    command->add_option("--db", db.db,
                        "Results database to append each run to: a SQLite file (default: "
                        "$XDG_DATA_HOME/kivhost/results.sqlite, else ~/.local/share/kivhost/results.sqlite) or a "
                        "PostgreSQL server (postgresql://..., or libpq's key=value string)");
    // excludes looks its partner up by name, so --db has to be registered before this line. CLI11
    // refuses a command line with both, and it notes the exclusion on both options, which
    // apply_station_file relies on when it weighs a setting against the command line.
    command->add_flag("--no-db", db.none, "Record runs in no results database")->excludes("--db");
}

// --events and --marginal.
void add_run_stream_options(CLI::App *command, PlanOptions &p) {
    command->add_flag("--yes", p.yes,
                      "Take every operator step of the plan as done at once (also without a terminal on standard "
                      "input), and say so");
    command->add_option("--events", p.events,
                        "Write one JSON object per line as the run goes to FILE, or '-' for standard output "
                        "(then the only thing there); see docs/event-stream.md")
        ->type_name("FILE");
    // The share is taken from each limit, so 50 is the most that makes sense: in a window from 0
    // to 4 it reaches 2 from both sides, the middle. At 20 the bands are 0.8 wide, below 0.8 and
    // above 3.2.
    command->add_option("--marginal", p.marginal_percent,
                        "Mark a board-test value that passes less than this share of its window from a limit "
                        "as marginal (0: never)")
        ->type_name("PERCENT")
        ->check(CLI::Range(0.0, 50.0))
        ->capture_default_str();
}

// --list, -k, -x, --repeat and --until-fail.
void add_plan_slicing_options(CLI::App *plan, PlanOptions &p) {
    plan->add_flag("--list", p.list, "Print the plan's items (name, sub-command, what each measures) and exit");
    // An option bound to a list would go on taking the arguments that follow it, the plan file
    // among them. With allow_extra_args(false) one -k takes one expression, and further ones need
    // another -k. The same holds for --item.
    plan->add_option("-k", p.keywords,
                     "Run only the items whose name holds EXPR's names, whatever the case, with not, and, or "
                     "and parentheses ('gyro or accel', 'board and not hall'; repeatable: any of them); the "
                     "others are recorded as NOT RUN (deselected)")
        ->type_name("EXPR")
        ->allow_extra_args(false);
    plan->add_option("--item", p.numbers,
                     "Run only these items, by the numbers --list shows (3,5 or 2-4; repeatable); with -k, "
                     "the items both take")
        ->type_name("N,M-K")
        ->allow_extra_args(false);
    plan->add_flag("-x,--exitfirst", p.exit_first, "Stop at the first item that does not pass; the rest are NOT RUN");
    plan->add_option("--maxfail", p.max_fail, "Stop once N items did not pass; the rest are NOT RUN")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    plan->add_option("--repeat", p.repeat,
                     "Run the plan N times on the one loaded module (a soak), each repeat its own run in "
                     "the database and its own reports (report-0001.json, ...)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    plan->add_flag("--until-fail", p.until_fail, "With --repeat: stop at the first repeat that does not pass");
}

// Every option that takes a value refuses an empty one, and a number is decimal ("0x10" is no
// 16 s): CLI11 would take "" as not given and read hex.
void check_option_values(CLI::App &app) {
    // The entries are compared with get_name(), which gives the long name with its dashes, so a
    // number option is listed here in that spelling even if it has a short form. An option missing
    // from the list is checked for an empty value but not for decimal form.
    static const std::set<std::string> numbers = {"--seconds",    "--timeout", "--min-rate-hz", "--max-rate-hz",
                                                  "--max-gap-ms", "--sigma",   "--log-level",   "--repeat",
                                                  "--alarm-after", "--marginal",   "--max-retests"};
    // Passing a filter, even an empty one, makes CLI11 list the commands that are defined. Without
    // it the call would list those found on the command line, and nothing has been parsed at this
    // point.
    for (CLI::App *command : app.get_subcommands({})) {
        for (CLI::Option *option : command->get_options()) {
            // A type size of 0 means there is no value to check, and positionals keep just the
            // checks given where they are registered.
            if (option->get_type_size() == 0 || option->get_positional()) continue;
            bool number = numbers.count(option->get_name()) > 0;
            // The flag is captured by value because the check runs during parsing, long after this
            // loop has ended. It adds to the checks an option already has and replaces none of
            // them.
            option->check([number](const std::string &text) { return option_value_problem(text, number); });
        }
    }
}

// "did you mean" for a misspelt command or option: the nearest of `known`, or "".
std::string nearest_of(const std::string &given, const std::vector<std::string> &known) {
    // The hint begins with a space so that callers can append it straight to the quoted name; with
    // no near match nothing is appended.
    auto near = closest_key(given, known);
    return near ? " (did you mean '" + *near + "'?)" : "";
}

// The first argument that looks like an option and is none of the command's, with the nearest
// one: "unknown option '--devise' for run (did you mean '--device'?)"; "" when there is none.
std::string unknown_option(const CLI::App &command, int argc, char **argv) {
    // Names are stored with their dashes, as they are typed, so an argument can be compared
    // without taking it apart.
    std::vector<std::string> known{"--help"};
    for (const CLI::Option *option : command.get_options()) {
        for (const std::string &name : option->get_lnames()) known.push_back("--" + name);
        for (const std::string &name : option->get_snames()) known.push_back("-" + name);
    }
    // Starts at 2 because argv[0] is the program and argv[1] the command; main calls this only
    // once argv[1] has matched a command's name.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // What follows a bare "--" is positional, so a dash there does not make an option.
        if (arg == "--") break;
        // Looks at long options and at single-letter ones of exactly two characters. Other text
        // behind one dash is passed over, since it may be joined short options or a negative
        // number: "-0.5" has four characters and is skipped, while "-z" is looked up.
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] != '-' && arg.size() != 2)) continue;
        // Cuts "--devise=x" down to "--devise". Without an equals sign find gives npos, and substr
        // then keeps the whole argument.
        std::string name = arg.substr(0, arg.find('='));
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        // A hint is given for long names only; with a single letter, every other letter would be
        // equally near.
        return "unknown option '" + printable(name) + "' for " + command.get_name() +
               (name[1] == '-' ? nearest_of(name, known) : "");
    }
    return "";
}

std::string one_line_error(std::string text) {
    // Newlines become spaces before the end is trimmed, so a closing newline goes too: "a\nb\n"
    // ends as "a b".
    std::replace(text.begin(), text.end(), '\n', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The parser's message with every argument that reads as a connection string masked: one
// given without its --db would show its password otherwise.
std::string masked_arguments(std::string text, int argc, char **argv) {
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        // Only an argument that starts with "--" is split at its equals sign. A bare libpq string
        // such as "host=db1 dbname=line" has equals signs of its own and must stay whole to be
        // recognised.
        size_t eq = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        if (eq != std::string::npos) arg = arg.substr(eq + 1);  // --db=postgresql://...
        // An empty argument has to be skipped, because a search for an empty text succeeds at
        // every position and the replacing loop below would work on nothing.
        if (arg.empty() || !is_postgres_target(arg)) continue;
        std::string shown = masked_target(arg);
        // On past each one replaced: a target with no password is shown as it is.
        for (size_t at = 0; (at = text.find(arg, at)) != std::string::npos; at += shown.size())
            text.replace(at, arg.size(), shown);
    }
    return text;
}


// --config FILE of a station: each setting fills the option of its name, unless the command
// line gave that option (or one that excludes it): the command line wins.
void apply_station_file(CLI::App &station, const std::string &path) {
    std::vector<std::string> known;
    // Settings are written with underscores and options with dashes, so both sides are compared in
    // the underscore form: "serial-pattern" becomes "serial_pattern".
    auto key_of = [](std::string name) {
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    };
    // Collects the keys a file may use. Leaving out config means that a settings file cannot name
    // another settings file.
    for (const CLI::Option *option : station.get_options())
        for (const std::string &name : option->get_lnames())
            if (name != "help" && name != "config") known.push_back(key_of(name));
    static const std::set<std::string> files = {"module", "device", "calibration", "log_file", "report_dir",
                                                "db",     "events", "device_map"};
    // Tells read_station_file which values name files. Some keys take either a path or something
    // else: calibration has its three words, events uses "-" for standard output, and db may name
    // a server. A new option that takes a path needs its key in the set above.
    auto is_path = [](const std::string &key, const std::string &text) {
        if (!files.count(key)) return false;
        if (key == "calibration") return text != "default" && text != "none" && text != "nosym";
        if (key == "events") return text != "-";
        if (key == "db") return !is_postgres_target(text);
        return true;
    };
    // Each setting's key is expected to be one of known, since the option found for it is used
    // below without a test for null.
    for (const StationSetting &s : read_station_file(path, known, is_path)) {
        CLI::Option *option = nullptr;
        for (CLI::Option *o : station.get_options())
            for (const std::string &name : o->get_lnames())
                if (key_of(name) == s.key) option = o;
        // count() is above 0 for an option the command line gave, which is why this function has
        // to run after parsing.
        if (option->count() > 0) continue;
        // Parsing is over, so CLI11 will not apply its own exclusion rule to values added here.
        // With --no-db on the command line, a db setting in the file is passed over instead of
        // clashing with it.
        std::set<CLI::Option *> excluding = option->get_excludes();
        if (std::any_of(excluding.begin(), excluding.end(), [](CLI::Option *o) { return o->count() > 0; })) continue;
        bool flag = option->get_expected_max() == 0;
        // A flag takes no value, so the file has to give it true or false, and the other options
        // must not get one: junit = "yes" is refused, and so is report_dir = true.
        if (flag != s.boolean)
            throw InputError(s.where + ": " + s.key + (flag ? " is true or false" : " takes a value, not true or false"));
        try {
            // add_result only stores the text. run_callback then runs the option's checks and
            // writes the converted value to the variable it is bound to, work that parsing would
            // otherwise have done. An alarm_after of 0 therefore fails its range check here, and
            // the message gains the place in the file.
            option->add_result(s.text);
            option->run_callback();
        } catch (const CLI::Error &e) {
            throw InputError(s.where + ": " + s.key + ": " + one_line_error(e.what()));
        }
    }
}

}  // namespace
}  // namespace kivhost


namespace {

// A standard stream the caller closed (`<&-`) would get the number of the first file opened
// (the simulated phone's eventfd, a database, a report) and take what was meant for the stream.
// Standard input then reads as at its end; standard output and error take a descriptor open
// for reading only, on which every write fails (EBADF) as on a closed one. From the
// executable's preinit array: before any library's initialiser opens a file.
void reserve_standard_streams(int, char **, char **) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD succeeds on an open descriptor and fails with EBADF on a closed one; a
        // descriptor that is open, or that fails for another reason, is left alone.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // open returns the lowest free number. As the loop goes upwards and fills each gap, that
        // number is normally fd itself: with 0 and 2 closed, the first open gives 0 and the second
        // gives 2. The copy below serves the case where it is another number, and only then is the
        // extra descriptor closed.
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// Nothing refers to this pointer by name, so without the used attribute the compiler could drop
// it. The section holds addresses that are called at start-up with argc, argv and the environment,
// which sets the function's signature. Linkers accept it in an executable only, so this cannot
// move into a shared library.
__attribute__((section(".preinit_array"), used)) void (*const reserve_streams)(int, char **, char **) =
    reserve_standard_streams;

}  // namespace

// CLI11 keeps references to the variables the options are bound to and writes to them while
// parsing, so they are locals of main that outlive both the parse and the command call. The return
// value is the command's own status, or one of the kExit values when input or output fails.
int main(int argc, char **argv) {
    using namespace kivhost;
    prepare_process();
    set_stop_signal_count(&stop_signal_count);

    CLI::App app{"Loads a sensor test module as the factory test host does and runs its tests "
                 "against a simulated phone."};
    app.name("kivhost");
    app.set_version_flag("--version", std::string("kivhost ") + kivhost_version());
    // Exactly one command has to be given; the dispatch at the end counts on it.
    app.require_subcommand(1);
    // Examples that run as written from any folder: the plans and profiles are the tree's own.
    const std::string plans = in_share_dir("plans"), profiles = in_share_dir("profiles");
    app.footer("Examples:\n"
               "  kivhost run pcba type=acc delay=20 x_min_limit=-0.5 x_max_limit=0.5 y_min_limit=-0.5 \\\n"
               "      y_max_limit=0.5 z_min_limit=9.3 z_max_limit=10.3\n"
               "  kivhost run kiv type=acc delay=20 --seconds 5\n"
               "  kivhost plan " + plans + "/phone.toml --report report.json --junit junit.xml --db line.sqlite\n"
               "  kivhost report --html report.html report.json\n"
               "  kivhost stats --db line.sqlite\n"
               "  kivhost report --html line.html --db line.sqlite --since 2026-12-01\n"
               "  kivhost sensors --device " + profiles + "/dead-gyroscope.toml\n"
               "Each command's --help shows its own examples.");
    CommonOptions options;

    CLI::App *info = app.add_subcommand("info", "Print the module's descriptor");
    // info offers --module alone, since the other common options have no place where no test is
    // run.
    add_module_option(info, options);
    bool info_json = false;
    info->add_flag("--json", info_json, "As JSON, with the file's size and SHA-256");
    std::string info_device;
    info->add_option("--device", info_device,
                     "Device profile (TOML) whose sensors HAL to name; default: the built-in phone");

    CLI::App *sensors = app.add_subcommand("sensors", "List the simulated phone's sensors");
    std::string sensors_device;
    sensors->add_option("--device", sensors_device, "Device profile (TOML); default: the built-in phone");

    CLI::App *run = app.add_subcommand(
        "run", "Run one test: module_init, one module_run, module_deinit. Exit status 0 when the "
               "module's status is 0, else 1");
    add_common_options(run, options, 3);
    std::string subcmd;
    std::vector<std::string> params;
    // Left empty when --seconds is not given, which tells streaming until Ctrl-C apart from any
    // number of seconds.
    std::optional<double> seconds;
    double timeout = 30;
    run->add_option("subcmd", subcmd, "Sub-command: pcba, kiv, calibration, ...")->required();
    // Takes the remaining plain arguments. A negative limit still counts as one, because
    // "x_min_limit=-0.5" does not begin with a dash.
    run->add_option("params", params, "Parameters for the module, as key=value");
    run->add_option("--seconds", seconds, "kiv: stream this long (default: until Ctrl-C)");
    run->add_option("--timeout", timeout, "Longest wait for the module to answer, in seconds")
        ->capture_default_str();
    std::string record_file;
    run->add_option("--record", record_file,
                    "kiv: write every reading to this CSV file (t,x,y,z), which a profile can replay");
    StreamLimits limits;
    // Kept as text through parsing; the axis and its two numbers are taken apart just before
    // command_run, where a mistake can be reported with the option's name.
    std::vector<std::string> means, sds;
    run->add_option("--min-rate-hz", limits.min_rate_hz, "kiv: the stream fails below this rate");
    run->add_option("--max-rate-hz", limits.max_rate_hz, "kiv: the stream fails above this rate");
    run->add_option("--max-gap-ms", limits.max_gap_ms, "kiv: the stream fails on a longer gap");
    run->add_option("--mean", means, "kiv: AXIS=LOW,HIGH, the range of the axis's mean (repeatable)");
    run->add_option("--sd", sds, "kiv: AXIS=LOW,HIGH, the range of the axis's spread (repeatable)");

    CLI::App *plan = app.add_subcommand(
        "plan", "Run a test plan on one loaded module. Exit status 0 when every item passed");
    add_common_options(plan, options, 5);
    PlanOptions plan_options;
    plan->add_option("file", plan_options.plan_file, "Test plan (TOML)")->required();
    plan->add_option("--report", plan_options.report, "Write a JSON report of every item here");
    plan->add_option("--junit", plan_options.junit, "Write a JUnit XML report here");
    add_identity_options(plan, options);
    add_db_options(plan, plan_options.db);
    add_plan_slicing_options(plan, plan_options);
    add_run_stream_options(plan, plan_options);

    CLI::App *station = app.add_subcommand(
        "station", "A test station: prompts for a serial (a barcode scanner types it), runs the plan on that "
                   "unit, shows the verdict large, and waits for the next unit; an empty line or the end of "
                   "input ends it. Exit status 0, or 1 after a line alarm");
    add_common_options(station, options, 5);
    StationOptions station_options;
    // A positional has no long name, so it is not among the keys a settings file may use: the plan
    // has to be given on the command line.
    station->add_option("file", station_options.plan.plan_file, "Test plan (TOML)")->required();
    std::string station_file;
    station->add_option("--config", station_file,
                        "Station settings (TOML): each key one of these options without its dashes, '_' for '-' "
                        "(serial_pattern = \"SN-[0-9]{4}\"); an option given here wins over the file")
        ->type_name("FILE");
    station->add_option("--report-dir", station_options.report_dir,
                        "Write each unit's JSON report here, as SERIAL-UTCTIME.json");
    station->add_flag("--junit", station_options.junit, "With --report-dir: a JUnit XML report beside each JSON one");
    station->add_option("--serial-pattern", station_options.serial_pattern,
                        "Refuse a scan that does not match this regular expression (Perl syntax, PCRE2; the whole scan) and "
                        "prompt again")
        ->type_name("REGEX");
    station->add_option("--alarm-after", station_options.alarm_after,
                        "Line alarm: stop when the same item fails on N units in a row")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    // Counted in runs, the first one included: with 2, a unit that has three runs is refused. 0 is
    // allowed and refuses a unit that has been run once.
    station->add_option("--max-retests", station_options.max_retests,
                        "Refuse a unit the results database holds N retests of already (N + 1 runs)")
        ->type_name("N")
        ->check(CLI::Range(0, 1000000));
    station->add_option("--after-station", station_options.after_station,
                        "A route check: refuse a unit whose last run at this station did not pass (or that has "
                        "none there)")
        ->type_name("NAME");
    station->add_option("--supervisor-pattern", station_options.supervisor_pattern,
                        "On a terminal a line alarm waits for a supervisor's badge scan matching this regular "
                        "expression (PCRE2, whole scan) before the next unit; without it, for a typed name")
        ->type_name("REGEX");
    station->add_flag("--alarm-exit", station_options.alarm_exit,
                      "Stop the station at a line alarm (exit 1), as it stops without a terminal on standard input");
    station->add_option("--device-map", station_options.device_map,
                        "A rehearsal: each unit's device profile by its serial, and by attempt for a retest "
                        "([[unit]] serial = \"REGEX\", profile = \"FILE\" or a list); a serial no pattern matches "
                        "runs on --device")
        ->type_name("FILE");
    // Registered one by one and not through add_identity_options, because a station prompts for
    // each serial and so offers no --serial, and it has a line to name as well.
    station->add_option("--station", options.station, "Test station, for the reports (overrides the plan's)")
        ->check(utf8_text);
    station->add_option("--line", options.line, "Production line, for the reports (overrides the plan's)")
        ->check(utf8_text);
    station->add_option("--operator", options.operator_name, "Who runs the station, for the reports");
    // The station's own options contain a PlanOptions, so the database and stream options of plan
    // are reused and write into that inner struct.
    add_db_options(station, station_options.plan.db);
    add_run_stream_options(station, station_options.plan);

    QueryOptions stats_options;
    CLI::App *stats = app.add_subcommand(
        "stats", "Yields per item and the spread and capability (Cpk) of every measurement, from the "
                 "results database");
    add_query_options(stats, stats_options);

    HistoryOptions history_options;
    CLI::App *history_command = app.add_subcommand(
        "history", "Every run of one unit on every station, newest first, from the results database");
    history_command->add_option("serial", history_options.serial, "The unit's serial")->required();
    history_command->add_option("--db", history_options.db, "Results database (default: the one kivhost plan writes)");
    history_command->add_flag("--json", history_options.json, "As JSON");

    LimitsOptions limits_options;
    CLI::App *limits_command = app.add_subcommand(
        "limits", "Limits proposed from the measurements of passing items in the results database");
    add_query_options(limits_command, limits_options);
    bool from_passing = false;
    // Being required, it lets the parser alone insist that the source of the limits is spelt out.
    limits_command->add_flag("--from-passing", from_passing, "From the items that passed (the only source yet)")
        ->required();
    // With a mean of 9.81 and a spread of 0.02, a sigma of 4 proposes 9.81 ± 0.08, that is 9.73 to
    // 9.89.
    limits_command->add_option("--sigma", limits_options.sigma, "Proposed limits: mean ± this many sd")
        ->capture_default_str();
    limits_command->add_option("--write-plan", limits_options.write_plan,
                               "Write a plan of the board tests seen, with the proposed limits (rounded outward)");
    // A spread of 0 gives equal low and high limits, a window that only the very same value can
    // pass, which is why writing one has to be asked for.
    limits_command->add_flag("--force", limits_options.force,
                             "With --write-plan: write a window of zero width too (a spread of 0)");

    CLI::App *import = app.add_subcommand(
        "import-log", "Rebuild a phone from a station's log: a device profile replaying its readings "
                      "and a plan of its board tests");
    std::string log_path, import_dir;
    import->add_option("log", log_path, "The log (the module's lines, whatever prefix each carries)")->required();
    import->add_option("-o,--output", import_dir,
                       "Folder to write phone.toml, board-tests.toml and the replays (per unit: a folder "
                       "each, named by its serial)")
        ->required();
    // Stays empty when the option is not given. An empty value on the command line is refused by
    // check_option_values, so the two cases cannot be confused.
    std::string import_serial;
    import->add_option("--serial", import_serial, "Only this unit of the log, written into the folder itself");

    CLI::App *report_page = app.add_subcommand(
        "report", "Write a plan's JSON report, or the yields and histograms of the results database, as one HTML "
                  "page with plots");
    // Holds both possible sources, the JSON file and the database with its filters. The parser
    // insists on --html alone and leaves the choice of source to command_report.
    ReportOptions report_options;
    report_page->add_option("--html", report_options.html, "The page to write (it needs no other file)")->required();
    report_page->add_option("report", report_options.report, "JSON report of a plan run (kivhost plan --report)");
    report_page->add_option("--db", report_options.history.db,
                            "Instead: yields and histograms from this results database");
    report_page->add_option("--plan", report_options.history.plan, "With --db: only runs of this plan (its name)");
    report_page->add_option("--since", report_options.history.since,
                            "With --db: only runs started at or after this date (YYYY-MM-DD) or UTC time");
    report_page->add_option("--until", report_options.history.until,
                            "With --db: only runs started before this date (YYYY-MM-DD) or UTC time");
    report_page->add_option("--station", report_options.history.station, "With --db: only runs of this station");
    report_page->add_option("--line", report_options.history.line, "With --db: only runs of this line");

    CLI::App *sync = app.add_subcommand(
        "sync", "Send the runs waiting in the spool to their PostgreSQL server, or a station's SQLite file's runs "
                "to one; each run lands once");
    SyncOptions sync_options;
    sync->add_option("--db", sync_options.db,
                     "The server (postgresql://..., or libpq's key=value string); default: every server runs wait for");
    sync->add_option("--from", sync_options.from, "Instead of the spool: every run of this SQLite results file");

    CLI::App *db_command = app.add_subcommand("db", "Look after a SQLite results file");
    // A bare "kivhost db" is refused, so the dispatch below can test db_check directly and needs
    // no case for its parent.
    db_command->require_subcommand(1);
    CLI::App *db_check = db_command->add_subcommand(
        "check", "Read and check every page of a SQLite results file (a plan's or a station's start does not)");
    DbCheckOptions db_check_options;
    db_check->add_option("--db", db_check_options.db, "Results file (default: the one kivhost plan writes)");
    CLI::App *serve = app.add_subcommand(
        "serve", "The line's live page: every station's state, its latest units and yields, the failures and "
                 "alarms, kept up to date as stations write; it only reads the database");
    // capture_default_str reads the bound variable at the moment of registration, so the defaults
    // shown in the help are the ones this struct is built with.
    ServeOptions serve_options;
    serve->add_option("--db", serve_options.db,
                      "The results database: a SQLite file (one station's) or a PostgreSQL server (a line's), "
                      "through a role that is a member of kivhost_reader; default: this user's file");
    serve->add_option("--listen", serve_options.listen,
                      "ADDRESS:PORT to serve on; another address than 127.0.0.1 opens the page to the network")
        ->type_name("ADDR:PORT")
        ->capture_default_str();
    serve->add_option("--shifts", serve_options.shifts, "Local times at which a shift starts, for the yields")
        ->type_name("HH:MM,...")
        ->capture_default_str();

    // Each command's --help ends with its own examples.
    for (auto [command, examples] : std::initializer_list<std::pair<CLI::App *, std::string>>{
             {info, "  kivhost info\n  kivhost info --json"},
             {sensors, "  kivhost sensors\n  kivhost sensors --device " + profiles + "/dead-gyroscope.toml"},
             {run, "  kivhost run pcba type=acc delay=20 z_min_limit=9.3 z_max_limit=10.3\n"
                   "  kivhost run kiv type=acc delay=20 --seconds 5 --min-rate-hz 45 --mean z=9.7,9.9\n"
                   "  kivhost run kiv type=acc delay=20 --seconds 5 --record acc.csv\n"
                   "  kivhost run calibration type=acc --calibration none"},
             {plan, "  kivhost plan " + plans + "/phone.toml --report report.json --junit junit.xml --serial SN-0042\n"
                    "  kivhost plan " + plans + "/phone.toml --list\n"
                    "  kivhost plan " + plans + "/phone.toml -k 'gyro or accel' -x\n"
                    "  kivhost plan " + plans + "/phone.toml --item 2-4 --maxfail 2\n"
                    "  kivhost plan " + plans + "/phone.toml -k 'board test' --repeat 1000 --until-fail --no-db\n"
                    "  kivhost plan " + plans + "/phone.toml --events - | my-dashboard\n"
                    "  kivhost plan " + plans + "/phone.toml --marginal 20"},
             {station, "  kivhost station " + plans + "/station.toml --report-dir reports --station ST-3 --operator ana\n"
                       "  kivhost station " + plans + "/phone.toml --serial-pattern 'SN-[0-9]{4}' --alarm-after 5\n"
                       "  kivhost station " + plans + "/phone.toml --events events.jsonl --junit --report-dir reports"},
             {stats, "  kivhost stats\n  kivhost stats --plan phone --since 2026-12-01 --json"},
             {history_command, "  kivhost history SN-0042\n  kivhost history SN-0042 --db line.sqlite --json"},
             {limits_command, "  kivhost limits --from-passing --plan phone --sigma 4 --write-plan proposed.toml"},
             {import, "  kivhost import-log station.log -o rebuilt\n"
                      "  kivhost plan rebuilt/board-tests.toml --device rebuilt/phone.toml"},
             {db_command, "  kivhost db check\n  kivhost db check --db line.sqlite"},
             {serve, "  kivhost serve --db results.sqlite\n"
                     "  kivhost serve --db 'postgresql://page@db1/line' --listen 0.0.0.0:8080 --shifts 06:00,18:00"},
             {report_page, "  kivhost report --html report.html report.json\n"
                           "  kivhost report --html line.html --db results.sqlite --since 2026-12-01"}})
        command->footer(std::string("Examples:\n") + examples);

    // CLI11 would call an unknown command a missing one.
    std::string first = argc > 1 ? argv[1] : "";
    std::string names;
    std::vector<std::string> commands;
    const CLI::App *chosen = nullptr;
    // One pass gathers three things: the list shown with an unknown command, the names to search
    // for a near one, and the command that unknown_option will need if parsing fails.
    for (const CLI::App *command : app.get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + command->get_name();
        commands.push_back(command->get_name());
        if (command->get_name() == first) chosen = command;
    }
    // An empty first argument or one with a leading dash is left to CLI11, which handles --help,
    // --version and a missing command. For "kivhost paln" this prints the unknown name, the
    // nearest command if there is one, and the whole list.
    if (!first.empty() && first[0] != '-' && !chosen) {
        std::fprintf(stderr, "kivhost: unknown command '%s'%s (%s; see kivhost --help)\n", printable(first).c_str(),
                     nearest_of(first, commands).c_str(), names.c_str());
        return kExitBadInput;
    }
    // Has to stand after the last option is registered, since it adds checks to options that
    // exist, and before the parse that runs them.
    check_option_values(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports requests for the help or the version by throwing as well, with exit code
        // 0; app.exit prints their text.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        // ExtrasError means arguments were left over, which is where a misspelt option ends up. If
        // unknown_option finds no culprit it returns "", and CLI11's own message is shown. chosen
        // is null when the line began with an option.
        std::string unknown = chosen && dynamic_cast<const CLI::ExtrasError *>(&e) ? unknown_option(*chosen, argc, argv) : "";
        // Masking comes last, on the finished message, so it covers an argument quoted by CLI11 as
        // well as one quoted by unknown_option.
        std::fprintf(stderr, "kivhost: %s (see kivhost --help)\n",
                     masked_arguments(unknown.empty() ? one_line_error(e.what()) : unknown, argc, argv).c_str());
        return kExitBadInput;
    }

    try {
        if (info->parsed()) return command_info(options.module, info_device, info_json);
        if (sensors->parsed()) return command_sensors(sensors_device);
        if (import->parsed()) return command_import_log(log_path, import_dir, import_serial);
        if (stats->parsed()) return command_stats(stats_options);
        if (history_command->parsed()) return command_history(history_options);
        if (limits_command->parsed()) return command_limits(limits_options);
        if (report_page->parsed()) return command_report(report_options);
        if (station->parsed()) {
            // The file's settings go in between the parse and the command, so command_station sees
            // the merged options. An InputError thrown for a bad setting is caught below like any
            // other.
            if (!station_file.empty()) apply_station_file(*station, station_file);
            station_options.config = station_file;
            return command_station(options, station_options);
        }
        if (sync->parsed()) return command_sync(sync_options);
        if (db_check->parsed()) return command_db_check(db_check_options);
        if (serve->parsed()) return command_serve(serve_options);
        if (run->parsed()) {
            // Pairs each list of texts with the map it fills. Pointers are used so that limits
            // itself is written to, and comparing the list's address later picks the option name
            // for the message.
            for (auto [texts, ranges] : {std::pair{&means, &limits.mean}, std::pair{&sds, &limits.sd}}) {
                for (const std::string &text : *texts) {
                    std::string error;
                    // "z=9.7,9.9" gives the key "z" and the range 9.7 to 9.9. If an axis is given
                    // twice the later range replaces the earlier one, since the result is assigned
                    // by key.
                    auto range = parse_axis_range(text, error);
                    if (!range) throw InputError((texts == &means ? "--mean: " : "--sd: ") + error);
                    (*ranges)[range->first] = range->second;
                }
            }
            return command_run(options, subcmd, params, seconds, timeout, limits, record_file);
        }
        // Reached only for plan: one command is required, and the others have returned above. A
        // new command needs its own test before this line, or it would run as a plan.
        return command_plan(options, plan_options);
    } catch (const InputError &e) {
        // Standard output may be buffered while standard error is not; flushing first keeps
        // earlier results ahead of the message when both go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "kivhost: %s\n", masked_arguments(one_line_error(e.what()), argc, argv).c_str());
        return kExitBadInput;
    } catch (const OutputError &e) {
        std::fprintf(stderr, "kivhost: %s\n", masked_arguments(one_line_error(e.what()), argc, argv).c_str());
        return kExitOutputFailed;
    } catch (const DbError &e) {
        // A database failure shares the status of a failed output, distinct from bad input, so a
        // calling script can tell a wrong command line from results that could not be stored or
        // read.
        std::fprintf(stderr, "kivhost: %s\n", masked_arguments(one_line_error(e.what()), argc, argv).c_str());
        return kExitOutputFailed;
    }
}

