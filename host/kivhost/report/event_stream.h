// The event stream: one JSON object per line as a run goes (run started with its identity,
// item started, each measurement, item finished with its outcome, run finished), each line
// written whole and flushed at once, so that a dashboard or a line system can follow a station
// live. docs/event-stream.md is its schema.
#pragma once

#include <string>

#include "common/console.h"
#include "record/run_consumer.h"

namespace kivhost {

class EventStream : public RunConsumer {
  public:
    // `path` "-" writes to standard output through `console`; else the file is created (or
    // emptied). Throws InputError when it cannot be opened, before anything runs.
    EventStream(Console &console, const std::string &path);
    ~EventStream() override;
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;

    void run_started(const PlanRun &run) override;
    void item_started(const PlanRun &run, size_t index) override;
    void item_finished(const PlanRun &run, size_t index) override;
    void run_finished(const PlanRun &run) override;
    // False once a line could not be written (told once on standard error), or standard
    // output's reader went away.
    bool ok() const override;

  private:
    void put(const std::string &line);
    // Standard output's reader went away: told once, and the stream failed.
    bool reader_gone();

    Console &console_;
    std::string path_;
    int fd_ = -1;  // -1: standard output, through the console
    bool failed_ = false;
};

// The event lines of a run as they are written, for a reader of the schema: "run_started",
// "item_started", "measurement", "item_finished", "run_finished".
std::string run_started_event(const PlanRun &run);
std::string item_started_event(const PlanRun &run, size_t index);
std::vector<std::string> item_finished_events(const PlanRun &run, size_t index);
std::string run_finished_event(const PlanRun &run);

}  // namespace kivhost
