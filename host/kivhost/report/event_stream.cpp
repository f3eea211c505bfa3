/*
 * Turns the progress of a plan run into lines of JSON and writes them to standard output or to a
 * file or FIFO. The free functions build the text of an event from the PlanRun alone; the class's
 * methods hand that text to put(), which picks the target: the console while fd_ is negative, else
 * the descriptor. The first failure sets failed_, after which put() drops what follows and ok() is
 * false.
 */
#include "report/event_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "report/measurement_forms.h"
#include "record/run_identity.h"

namespace kivhost {

using nlohmann::json;

namespace {

constexpr int kEventFormat = 1;

// Indent -1 keeps the object on one line, as JSON escapes line breaks inside texts. Bytes that are
// not UTF-8 are replaced; by default dump() would throw on them.
std::string line_of(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// "t" is the run's duration at the moment the line is built. Indexes are written from 1, so index
// 0 becomes 1.
json item_head(const PlanRun &run, size_t index, const char *event) {
    const ItemRun &r = run.items[index];
    return {{"event", event}, {"t", run.duration}, {"index", index + 1}, {"item", r.item.name}};
}

}  // namespace

std::string run_started_event(const PlanRun &run) {
    json j = {{"event", "run_started"},
              {"format", kEventFormat},
              {"t", 0},
              {"plan", run.plan_name},
              {"plan_file", run.plan_file},
              {"repeat", run.repeat ? json(run.repeat) : json(nullptr)},
              {"started_at", run.started_at},
              {"items", json::array()},
              {"identity", identity_json(run.identity)}};
    // Deselected items are listed too, so the "index" of later events counts into this list.
    for (const ItemRun &r : run.items)
        j["items"].push_back({{"name", r.item.name}, {"subcmd", r.item.subcmd}, {"selected", !deselected(r.skipped)}});
    return line_of(j);
}

std::string item_started_event(const PlanRun &run, size_t index) {
    json j = item_head(run, index, "item_started");
    const TestItem &item = run.items[index].item;
    j["subcmd"] = item.subcmd;
    if (item.is_step()) j["step"] = item.step;  // what the operator is asked to do now
    return line_of(j);
}

std::vector<std::string> item_finished_events(const PlanRun &run, size_t index) {
    const ItemRun &r = run.items[index];
    std::vector<std::string> lines;
    // An item's measurement lines come before its "item_finished" line, so a reader has them all
    // once the outcome arrives.
    if (const std::vector<Measurement> *ms = judged_measurements(r)) {
        for (const Measurement &m : *ms) {
            json j = item_head(run, index, "measurement");
            j.update(measurement_json(m));
            lines.push_back(line_of(j));
        }
    }
    json j = item_head(run, index, "item_finished");
    j["outcome"] = verdict_text(r);
    j["passed"] = r.passed();
    // Null unless the item answered, so a leftover 0 is not taken for a status.
    j["status"] = r.state == ItemState::Answered ? json(r.status) : json(nullptr);
    j["duration"] = r.duration;
    j["message"] = item_message(r);
    j["marginal"] = r.marginal();
    lines.push_back(line_of(j));
    return lines;
}

std::string run_finished_event(const PlanRun &run) {
    json failed = json::array();
    for (size_t i = 0; i < run.items.size(); ++i) {
        const ItemRun &r = run.items[i];
        if (r.ran() && !r.passed()) failed.push_back({{"index", i + 1}, {"item", r.item.name}, {"message", item_message(r)}});
    }
    json j = {{"event", "run_finished"},
              {"t", run.duration},
              {"outcome", outcome_text(run_verdict(run))},
              {"passed", run.passed()},
              {"finished", run.finished},
              {"signal", run.stop_signal ? json(signal_name(run.stop_signal)) : json(nullptr)},
              {"serial", run.identity.serial.empty() ? json(nullptr) : json(run.identity.serial)},
              {"summary", summary_line(run)},
              {"failed", failed}};
    return line_of(j);
}

EventStream::EventStream(Console &console, const std::string &path) : console_(console), path_(path) {
    if (path == "-") return;
    // Non-blocking only to open: a FIFO that no one reads is refused, not waited on.
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    // errno is copied first, because building the message may change it. ENXIO is what a
    // non-blocking, write-only open gives for a FIFO without a reader.
    if (fd_ < 0) {
        int error = errno;
        throw InputError("cannot write --events '" + path + "': " +
                         (error == ENXIO ? std::string("a FIFO that no one reads") : std::strerror(error)));
    }
    // With the flag left on, a full pipe would fail a write with EAGAIN; blocking again, the write
    // waits for the reader.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

EventStream::~EventStream() {
    if (fd_ >= 0) ::close(fd_);
}

void EventStream::put(const std::string &line) {
    if (failed_ || reader_gone()) return;
    if (fd_ < 0) {
        console_.line(line);
        return;
    }
    // The line and its end go out in one buffer, not as two writes.
    std::string whole = line + "\n";
    if (int error = write_fully(fd_, whole.data(), whole.size())) {
        tell_error(console_, "cannot write --events '" + path_ + "': " + std::strerror(error));
        failed_ = true;
    }
}

bool EventStream::reader_gone() {
    // Standard output's other failures (a full disk) are told as standard output's, at the end.
    if (fd_ >= 0 || !console_.closed() || console_.write_error() != 0) return false;
    if (!failed_) tell_error(console_, "cannot write --events '-': standard output's reader went away");
    failed_ = true;
    return true;
}

// Asks the console directly: when it closed on a write error, reader_gone() leaves failed_ unset,
// yet the stream is still not ok.
bool EventStream::ok() const { return !failed_ && !(fd_ < 0 && console_.closed()); }

void EventStream::run_started(const PlanRun &run) { put(run_started_event(run)); }

void EventStream::item_started(const PlanRun &run, size_t index) { put(item_started_event(run, index)); }

void EventStream::item_finished(const PlanRun &run, size_t index) {
    for (const std::string &line : item_finished_events(run, index)) put(line);
}

void EventStream::run_finished(const PlanRun &run) {
    put(run_finished_event(run));
    // The last line of the run is the one a reader that went away misses most often.
    if (fd_ < 0 && !failed_) {
        // Flush before asking, since a reader's absence may show only when the output is really
        // written.
        console_.flush(kFinalOutputWait);
        reader_gone();
    }
}

}  // namespace kivhost
