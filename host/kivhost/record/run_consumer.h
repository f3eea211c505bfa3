// An output of a plan run: told when the run starts, when each item starts and finishes (and
// how a long one is going), and when the run ends, each time with the whole record as it stands.
// The plan runner is written once; each output (the terminal, the reports, the results
// database, an event stream) is one more consumer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/run_model.h"

namespace kivhost {

class RunConsumer {
  public:
    virtual ~RunConsumer() = default;

    virtual void run_started(const PlanRun &) {}
    virtual void item_started(const PlanRun &, size_t /*index*/) {}
    // A few times a second while an item runs: the readings of a stream so far, seconds since
    // the item started.
    virtual void item_progress(const PlanRun &, size_t /*index*/, uint64_t /*readings*/, double /*elapsed*/) {}
    virtual void item_finished(const PlanRun &, size_t /*index*/) {}
    virtual void run_finished(const PlanRun &) {}

    // False when the output's last write failed (it said so on standard error): a report or
    // database that does not hold the run fails the command.
    virtual bool ok() const { return true; }
};

}  // namespace kivhost
