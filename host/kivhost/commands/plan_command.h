// `kivhost plan FILE`: a test plan run on one loaded module, with its outputs: the terminal,
// the JSON and JUnit reports, and the results database. The same plan loop runs a plan once,
// --repeat times, or per scanned unit at a station.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_common.h"
#include "results/database_output.h"
#include "run/plan_loop.h"

namespace kivhost {

class OperatorSteps;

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
    bool yes = false;                   // --yes: take every operator step at once
};

// A plan ready to run on one unit after another: every input checked, the database opened
// before the module is loaded, the outputs that live across runs (the database, an event
// stream) made, and the plan loop with the station log.
class OpenedPlan {
  public:
    // Throws InputError, DbError.
    OpenedPlan(const CommonOptions &o, const PlanOptions &p);
    ~OpenedPlan();

    // One turn of the loop, its JSON report kept with the run in the database.
    PlanRun run(const PlanLoop::Turn &turn, PlanRunEnd &end);

    Console &console() { return console_; }
    PlanLoop &loop() { return *loop_; }
    // The results database the runs go to; nullptr with --no-db.
    DatabaseOutput *results() { return results_ ? &*results_ : nullptr; }
    // The phone put behind the HAL.
    const DeviceProfile &phone() const { return phone_; }
    // Who takes the plan's operator steps; each run starts with their phone as its profile
    // describes it. Without: each step is taken at once, unseen.
    void take_steps_with(OperatorSteps *steps);

  private:
    Console console_;
    std::optional<DatabaseOutput> results_;
    std::optional<PlanLoop> loop_;
    std::unique_ptr<RunConsumer> events_;
    DeviceProfile phone_;
    OperatorSteps *steps_ = nullptr;
};

// Lines for the operator (an operator's step): on standard output, or on standard error when
// that carries the event stream.
std::function<void(const std::string &)> operator_lines(OpenedPlan &opened);

// Exit status 0 when every item passed, 1 when one did not, 2 for bad input (thrown as
// InputError), 3 when a report, a record, the database or standard output failed.
int command_plan(const CommonOptions &o, const PlanOptions &plan);

}  // namespace kivhost
