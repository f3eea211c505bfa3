// The JSON and JUnit reports as outputs of a run: each rewritten whole when the run starts,
// when an item starts (so that a run that ends abruptly says where) and after each item, so
// whatever ends kivhost the files on disk hold every finished item and say whether the run
// finished.
#pragma once

#include <functional>
#include <string>

#include "common/atomic_file.h"
#include "common/console.h"
#include "record/run_consumer.h"

namespace kivhost {

class ReportFileOutput : public RunConsumer {
  public:
    using Render = std::function<std::string(const PlanRun &)>;

    // Before anything runs: throws InputError when `path` cannot be a report at all.
    ReportFileOutput(Console &console, const std::string &path, const std::string &what, Render render);

    void run_started(const PlanRun &run) override { write(run); }
    void item_started(const PlanRun &run, size_t) override { write(run); }
    // Its failure is told at the next event, after the terminal's line of the item (and its
    // record's), which come after this output.
    void item_finished(const PlanRun &run, size_t) override { write(run, false); }
    void run_finished(const PlanRun &run) override { write(run); }
    bool ok() const override { return !failed_; }

  private:
    // A failed write is told once, and the run goes on.
    void write(const PlanRun &run, bool tell_now = true);

    Console &console_;
    AtomicFile file_;
    Render render_;
    bool failed_ = false;
    std::string untold_;  // the failure of the write after an item, until the next event
};

}  // namespace kivhost
