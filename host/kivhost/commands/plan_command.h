// `kivhost plan FILE`: a test plan run on one loaded module, with its outputs: the terminal,
// the JSON and JUnit reports, and the results database. The same plan bench runs a plan once,
// --repeat times, or per scanned unit at a station.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_common.h"
#include "commands/results_commands.h"
#include "input/plan_selection.h"
#include "record/run_consumer.h"
#include "run/plan_runner.h"

namespace kivhost {

class Host;

struct PlanOptions {
    std::string plan_file;
    std::string report;  // JSON; empty: none
    std::string junit;   // empty: none
    DbChoice db;
    bool list = false;                  // print the items and exit
    std::vector<std::string> keywords;  // -k: run only items one of these expressions selects
    std::vector<std::string> numbers;   // --item: run only these items ("3,5", "2-4")
    bool exit_first = false;            // -x: stop at the first item that did not pass
    int max_fail = 0;                   // --maxfail: stop once this many items failed (0: never)
    int repeat = 1;                     // runs of the plan on the one loaded module
    bool until_fail = false;            // stop at the first repeat that did not pass
    std::string events;                 // JSON lines as the run goes; "-" for standard output
    double marginal_percent = 10;       // a board value this close to a limit is marginal
};

// A plan, the module loaded once and every output that lives across runs (the database, the
// station log, an event stream), ready to run the plan on one unit after another.
class PlanBench {
  public:
    // Checks every input and opens the database before the module is loaded. Throws
    // InputError, DbError.
    PlanBench(const CommonOptions &o, const PlanOptions &p);
    ~PlanBench();

    // One run's own outputs: its serial and report files (empty: none), and more consumers.
    struct Unit {
        std::string serial;
        std::string report;
        std::string junit;
        int repeat = 0;  // 1, 2, ... in a soak; 0 for a single run
        bool big_verdict = false;  // at a station: the verdict in block letters
        // The unit's phone when it is not the bench's (a station's --device-map): the profile's
        // name and SHA-256 for the record; the caller has put it behind the HAL.
        std::string device;
        std::string device_sha256;
        std::vector<RunConsumer *> more;
    };
    // module_init, the selected items, module_deinit. A stuck module ends kivhost here.
    PlanRun run(const Unit &unit, PlanRunEnd &end);

    // The station log closed; false, told, when it could not be written.
    bool close();

    Console &console() { return console_; }
    // The results database the runs go to; nullptr with --no-db.
    RunResults *results() { return results_ ? &*results_ : nullptr; }
    const TestPlan &plan() const { return plan_; }
    bool colour() const { return colour_; }
    bool events_on_stdout() const { return options_.events == "-"; }

  private:
    Console console_;
    const CommonOptions &common_;
    PlanOptions options_;
    TestPlan plan_;
    ItemSelection selection_;
    std::optional<RunResults> results_;
    Prepared prepared_{};
    std::optional<StationLog> station_log_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<RunConsumer> events_;
    bool colour_ = false;
};

// The report file of one repeat: "report.json" -> "report-0007.json" for repeat 7 of 1000.
std::string repeat_path(const std::string &path, int repeat, int repeats);

// Exit status 0 when every item passed, 1 when one did not, 2 for bad input (thrown as
// InputError), 3 when a report, a record, the database or standard output failed.
int command_plan(const CommonOptions &o, const PlanOptions &plan);

}  // namespace kivhost
