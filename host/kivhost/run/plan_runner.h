// Running a plan on one loaded module: module_init, each item in order until a stop signal or a
// module that no longer answers, module_deinit, with every output told as the run goes.
#pragma once

#include <string>
#include <vector>

#include "common/console.h"
#include "record/run_consumer.h"
#include "record/run_model.h"
#include "run/session.h"

namespace kivhost {

struct PlanRunEnd {
    bool started = true;  // false: an output failed before the module was called, nothing ran
    bool stuck = false;   // the module stopped answering; a thread of it is still inside
    std::string stuck_reason;
    bool outputs_ok = true;  // every output and every item's record holds the run
};

class PlanRunner {
  public:
    PlanRunner(Session &session, Console &console) : session_(session), console_(console) {}

    // Outputs are told in the order they were added.
    void add(RunConsumer &consumer) { consumers_.push_back(&consumer); }
    // An operator's step (an item with `step`): what became of it, given the run and the
    // item's index. Taken (status 0, a result saying how), not taken in time (NoAnswer, and a
    // note), or cut short by a stop signal (interrupted; the run ends there). Without one, each
    // step is taken at once.
    using StepTaker = std::function<ItemRun(const PlanRun &, size_t index)>;
    void on_step(StepTaker taker) { step_taker_ = std::move(taker); }

    // -x (1), --maxfail N: once `failures` items did not pass, the rest are not run, left out
    // as `why`.
    void stop_after_failures(int failures, Skip why) {
        max_failures_ = failures;
        stop_why_ = why;
    }
    // A board test's value inside its limits but within this share of the window from one of
    // them is marked marginal (0: none is).
    void mark_marginal(double share) { marginal_share_ = share; }

    // `run` holds every item, not run yet, and the run's identity.
    PlanRunEnd run(PlanRun &run);

  private:
    template <typename Tell>
    void tell(Tell tell) {
        for (RunConsumer *c : consumers_) tell(*c);
    }
    bool outputs_ok() const;

    Session &session_;
    Console &console_;
    std::vector<RunConsumer *> consumers_;
    StepTaker step_taker_;
    int max_failures_ = 0;  // 0: never stop
    Skip stop_why_ = Skip::AfterFailure;
    double marginal_share_ = 0;
};

// A record's outcome told: its line on standard output, or its error on standard error. False
// when the record could not be written.
bool tell_record(Console &console, const std::optional<RecordOutcome> &recorded);

}  // namespace kivhost
