// One loaded module seen through a run of test items: module_init once, the items in order,
// module_deinit once. Each item's log lines, results and timing are shown and kept in its
// ItemRun, bounded however long the item runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "input/test_plan.h"
#include "record/run_model.h"
#include "run/module_host.h"
#include "run/module_sinks.h"
#include "run/stream_collector.h"

namespace kivhost {

struct OutputOptions {
    int log_level = 3;            // show log lines with level >= this
    bool quiet = false;           // no log lines, no readings
    bool show_results = true;     // print each result text
    bool show_readings = true;    // print each streamed reading (live on a terminal)
    bool keep_events = false;     // keep log lines and results in the item_run (for reports)
};

class Session {
  public:
    // Called once an item is marked as running, before the module is called.
    using Started = std::function<void(const ItemRun &)>;
    // Called when an item starts and a few times a second while it streams.
    using Progress = std::function<void(const ItemRun &, uint64_t readings)>;

    Session(Host &host, ModuleSinks sinks, Console &console, OutputOptions options);

    bool init();    // false when module_init gave no answer
    bool deinit();  // likewise
    // Runs `item_run`'s item and fills it in: its state, status, timing, what the module
    // left and how it was judged.
    void run(ItemRun &item_run, const Started &started = {}, const Progress &progress = {});

    Host &host() { return host_; }
    double now() const;  // seconds since the session began
    // Lines logged outside any item (module_init, module_deinit), taken once.
    std::vector<LogEntry> take_outside_log();

  private:
    void tick();
    void show(const DisplayEvent &event);
    void judge(const Taken &taken, ItemRun &item_run) const;
    double seconds_of(int64_t at_ns) const;
    LogEntry entry_of(const LoggedLine &line) const;
    ResultEntry entry_of(const ResultText &result) const;

    Host &host_;
    ModuleSinks sinks_;
    Console &console_;
    OutputOptions options_;
    Clock::time_point epoch_;
    bool streaming_ = false;
    uint64_t unshown_readings_ = 0;  // not printed since the last reading line
    std::vector<DisplayEvent> events_;
    std::vector<TextSlot> slots_;
    // The item that runs now, and its progress callback, so that a long wait still shows time.
    const Progress *progress_ = nullptr;
    const ItemRun *running_ = nullptr;
    Clock::time_point last_progress_{};
};

}  // namespace kivhost
