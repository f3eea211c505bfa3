// One loaded module seen through a run of test items: module_init once, the items in order,
// module_deinit once. Each item's log lines, results and timing are shown and recorded, the
// record bounded however long the item runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "judge/measurements.h"
#include "run/module_host.h"
#include "judge/outcome.h"
#include "judge/readings.h"
#include "run/stream_recorder.h"
#include "run/stream_collector.h"
#include "judge/stream_judgement.h"
#include "input/test_plan.h"

namespace kivhost {

struct ItemRecord {
    enum class State { NotRun, Running, Answered, NoAnswer };
    State state = State::NotRun;
    int status = 0;
    bool interrupted = false;  // a stop signal cut the item short
    double start = 0;          // seconds since the session began
    double duration = 0;
    std::vector<LoggedLine> log;      // the first and the last lines (kept when reports are)
    uint64_t log_total = 0;           // every line of the item
    std::vector<ResultText> results;  // likewise: the first and last results, in order
    uint64_t results_total = 0;
    std::string last_result;
    std::optional<StreamSummary> stream;
    std::optional<RecordOutcome> recorded;  // the item's record, when it asked for one
    std::optional<BoardMeasurements> board;   // "pcba": what the module judged, per attempt
    std::optional<StreamJudgement> judgement;  // "kiv": kivhost's verdict on the stream
    std::string note;  // what failed besides the status, e.g. "no reading arrived"

    // The module's own verdict, status 0, and for a stream kivhost's judgement too.
    bool module_ok() const;
    // As the item expected, and not cut short.
    bool passed(const TestItem &item) const;
    Outcome outcome(const TestItem &item) const;
};

// The stream's figures as the judgement reads them.
StreamFacts stream_facts(const StreamSummary &summary);

struct OutputOptions {
    int log_level = 3;            // show log lines with level >= this
    bool quiet = false;           // no log lines, no readings
    bool show_results = true;     // print each result text
    bool show_readings = true;    // print each streamed reading (live on a terminal)
    bool keep_events = false;     // keep log lines and results in the record (for reports)
};

class Session {
  public:
    // Called when an item starts and a few times a second while it streams.
    using Progress = std::function<void(const ItemRecord &, uint64_t readings)>;

    Session(Host &host, Console &console, OutputOptions options);

    bool init();    // false when module_init gave no answer
    bool deinit();  // likewise
    ItemRecord run(const TestItem &item, const Progress &progress = {});

    Host &host() { return host_; }
    double now() const;  // seconds since the session began
    int64_t epoch_ns() const { return to_ns(epoch_); }
    // Lines logged outside any item (module_init, module_deinit), taken once.
    std::vector<LoggedLine> take_outside_log();

  private:
    void tick();
    void show(const DisplayEvent &event);
    void judge(const TestItem &item, const Taken &taken, ItemRecord &record) const;

    Host &host_;
    Console &console_;
    OutputOptions options_;
    Clock::time_point epoch_;
    bool streaming_ = false;
    uint64_t unshown_readings_ = 0;  // not printed since the last reading line
    std::vector<DisplayEvent> events_;
    std::vector<TextSlot> slots_;
    // The item that runs now, and its progress callback, so that a long wait still shows time.
    const Progress *progress_ = nullptr;
    const ItemRecord *running_ = nullptr;
    Clock::time_point last_progress_{};
};

// "[3] module_run: module run start ..." without the trailing newline the module may add.
std::string format_log_line(const kiv_stub::LogLine &line);

}  // namespace kivhost
