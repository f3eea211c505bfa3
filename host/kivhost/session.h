// One loaded module seen through a run of test items: module_init once, the items in order,
// module_deinit once. Each item's log lines, results and timing are shown and recorded.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "module_host.h"
#include "readings.h"
#include "test_plan.h"

namespace kivhost {

struct LoggedLine {
    double t;  // seconds since the session began
    kiv_stub::LogLine line;
};

struct ResultText {
    double t;
    kiv_stub::Result result;
};

struct ItemRecord {
    enum class State { NotRun, Answered, NoAnswer };
    State state = State::NotRun;
    int status = 0;
    bool interrupted = false;  // Ctrl-C cut the item short
    double start = 0;          // seconds since the session began
    double duration = 0;
    std::vector<LoggedLine> log;        // kept only when the session keeps events
    std::vector<ResultText> results;    // likewise
    size_t result_count = 0;
    std::string last_result;
    std::optional<StreamSummary> stream;
    std::string note;  // what failed besides the status, e.g. "no reading arrived"

    // The module's own verdict: status 0, and for a stream at least one reading.
    bool module_ok() const;
    // As the item expected, and not cut short.
    bool passed(const TestItem &item) const;
};

struct OutputOptions {
    int log_level = 3;            // show log lines with level >= this
    bool quiet = false;           // no log lines, no readings
    bool show_results = true;     // print each result text
    bool show_readings = true;    // print each streamed reading (live on a terminal)
    bool keep_events = false;     // record log lines and results in the item (for reports)
};

class Session {
  public:
    // Called when an item starts and a few times a second while it streams.
    using Progress = std::function<void(const ItemRecord &, const StreamStats *)>;

    Session(Host &host, Console &console, OutputOptions options);

    bool init();    // false when module_init gave no answer
    bool deinit();  // likewise
    ItemRecord run(const TestItem &item, const Progress &progress = {});

    Host &host() { return host_; }
    double now() const;  // seconds since the session began
    const std::vector<LoggedLine> &outside_log() const { return outside_log_; }

  private:
    void on_event(const Event &event);
    void show_log(const kiv_stub::LogLine &line);

    Host &host_;
    Console &console_;
    OutputOptions options_;
    Clock::time_point epoch_;
    ItemRecord *current_ = nullptr;
    std::optional<StreamStats> stream_;  // while a "kiv" item streams
    std::vector<LoggedLine> outside_log_;  // module_init and module_deinit
};

// "[3] module_run: module run start ..." without the trailing newline the module may add.
std::string format_log_line(const kiv_stub::LogLine &line);

}  // namespace kivhost
