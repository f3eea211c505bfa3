// A plan run on the terminal: a live line while an item runs, one line per finished item, and
// at the end the table of items, the summary line and each item that did not pass with its
// message.
#pragma once

#include <string>
#include <vector>

#include "common/console.h"
#include "record/run_consumer.h"

namespace kivhost {

class TerminalOutput : public RunConsumer {
  public:
    // `quiet`: no live or per-item lines, only the table at the end. `big_verdict`: at a
    // station, the verdict in block letters (on a terminal) before the verdict line.
    TerminalOutput(Console &console, bool quiet, bool colour, bool big_verdict = false);

    void item_progress(const PlanRun &run, size_t index, uint64_t readings, double elapsed) override;
    void item_finished(const PlanRun &run, size_t index) override;
    void run_finished(const PlanRun &run) override;

  private:
    Console &console_;
    bool quiet_;
    bool colour_;
    bool big_verdict_;
};

// The table's rows: a heading, then one per item.
std::vector<std::vector<std::string>> item_table(const PlanRun &run, bool colour);

// The table's "result" cell: the measurements beside their limits, a stream's readings and
// rate, else the last result text, with notes.
std::string result_column(const ItemRun &item, bool colour);

// "  #3 gyro: z = 11.78011 outside [9.30000, 10.30000] rad/s" for each item that did not pass.
std::vector<std::string> failed_item_lines(const PlanRun &run);

}  // namespace kivhost
