// The loop that runs a test plan on one loaded module: once, --repeat times, or per scanned
// unit at a station. Each turn is one run of the plan with its own outputs (the terminal, the
// JSON and JUnit reports) besides those that live across the turns (the results database, an
// event stream) and the station log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "input/plan_selection.h"
#include "input/test_plan.h"
#include "record/run_consumer.h"
#include "run/module_host.h"
#include "run/module_sinks.h"
#include "run/plan_runner.h"

namespace kivhost {

struct PlanLoopOptions {
    std::string module_path;  // as given, for the record
    int log_level = 5;        // the terminal's; the reports keep every line anyway
    bool quiet = false;
    bool events_on_stdout = false;      // standard output carries the event stream only
    ItemSelection selection;            // -k, --item: the items to run
    bool exit_first = false;            // -x: stop at the first item that did not pass
    int max_fail = 0;                   // --maxfail: stop once this many items failed (0: never)
    double marginal_share = 0.1;        // a board value this close to a limit is marginal
    // Who and where, for the record; station and line override the plan's.
    std::string serial, station, line, operator_name;
    std::optional<int64_t> seed;
    std::string log_file;  // the station log; empty: none
};

class PlanLoop {
  public:
    // Opens the station log and takes the loaded module. `lasting` outputs are told of every
    // turn after the terminal, in this order.
    PlanLoop(Console &console, ModuleSinks sinks, TestPlan plan, const Prepared &prepared, PlanLoopOptions options,
             std::vector<RunConsumer *> lasting, bool colour);
    ~PlanLoop();

    // One turn's own outputs: its serial and report files (empty: none), and more consumers.
    struct Turn {
        std::string serial;
        std::string report;
        std::string junit;
        int repeat = 0;  // 1, 2, ... in a soak; 0 for a single run
        int repeats = 1;  // of the soak
        // At a station: the unit's name, "SERIAL-UTC" (with its "-2" ...), which each item's
        // record takes before its own name ("SERIAL-UTC-acc.csv"), in `records_in` (the
        // report's folder; empty: the record's own).
        std::string records_as;
        std::string records_in;
        bool big_verdict = false;  // at a station: the verdict in block letters
        // The unit's phone when it is not the loop's (a station's --device-map): the profile's
        // name and SHA-256 for the record; the caller has put it behind the HAL.
        std::string device;
        std::string device_sha256;
        std::vector<RunConsumer *> more;
    };
    // module_init, the selected items, module_deinit. A stuck module ends kivhost here.
    PlanRun run(const Turn &turn, PlanRunEnd &end);

    // Who takes the operator's steps (PlanRunner::on_step); unset: each is taken at once.
    void on_step(PlanRunner::StepTaker taker) { step_taker_ = std::move(taker); }

    // The station log closed; false, told, when it could not be written.
    bool close();

    const TestPlan &plan() const { return plan_; }
    bool colour() const { return colour_; }
    bool events_on_stdout() const { return options_.events_on_stdout; }

  private:
    Console &console_;
    ModuleSinks sinks_;
    TestPlan plan_;
    Prepared prepared_;
    PlanLoopOptions options_;
    std::vector<RunConsumer *> lasting_;
    bool colour_;
    std::optional<StationLog> station_log_;
    std::unique_ptr<Host> host_;
    PlanRunner::StepTaker step_taker_;
};

}  // namespace kivhost
