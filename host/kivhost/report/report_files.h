// The JSON and JUnit reports as outputs of a run: each rewritten whole when the run starts,
// after each item and when the run ends, so whatever ends kivhost the files on disk hold every
// finished item and say whether the run finished. Each write is a rename of a whole file; only
// the one at the run's end waits for the disk (fsync), which is what a unit's overhead is made
// of otherwise.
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

    void run_started(const PlanRun &run) override { write(run, true, false); }
    // Not written (a rename per item is enough): a failure after the item before is told.
    void item_started(const PlanRun &, size_t) override { tell_untold(); }
    // Its failure is told at the next event, after the terminal's line of the item (and its
    // record's), which come after this output.
    void item_finished(const PlanRun &run, size_t) override { write(run, false, false); }
    void run_finished(const PlanRun &run) override { write(run, true, true); }
    bool ok() const override { return !failed_; }

  private:
    // A failed write is told once, and the run goes on.
    void write(const PlanRun &run, bool tell_now, bool durable);
    void tell_untold();

    Console &console_;
    AtomicFile file_;
    Render render_;
    bool failed_ = false;
    std::string untold_;  // the failure of the write after an item, until the next event
};

}  // namespace kivhost
