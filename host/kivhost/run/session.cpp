// Running test items on the loaded module and recording what each one produced.
#include "run/session.h"
#include "common/number_forms.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/errors.h"
#include "common/visible_text.h"
#include "judge/sensor_kinds.h"
#include "run/stream_collector.h"

namespace kivhost {

namespace {

constexpr double kControlTimeout = 30;  // module_init, module_stop, module_deinit

// As the module reads it (atoi), but without atoi's undefined overflow.
int delay_of(const TestItem &item) {
    // The first "delay" wins. Digits are read up to the first other character, so "20ms" gives 20
    // and "fast" gives 0; 99999999999 is clamped to INT_MAX.
    for (const auto &[key, value] : item.params) {
        if (key != "delay") continue;
        long long delay = std::strtoll(value.c_str(), nullptr, 10);
        return static_cast<int>(std::clamp<long long>(delay, INT_MIN, INT_MAX));
    }
    return 0;
}

// Takes exactly the `kept` bytes, so the text needs no terminating zero. The slot's `length` is a
// separate figure, passed on as it is when readings become results.
std::string slot_text(const TextSlot &slot) { return std::string(slot.text, slot.kept); }

}  // namespace

// `at_ns` must come from the same clock as the session's epoch. With the epoch at 5,000,000,000
// ns, a line at 5,250,000,000 ns is at 0.25 s; a moment before the epoch comes out negative.
double Session::seconds_of(int64_t at_ns) const {
    return static_cast<double>(at_ns - to_ns(epoch_)) * 1e-9;
}

LogEntry Session::entry_of(const LoggedLine &l) const {
    return {seconds_of(l.at_ns), l.line.level, l.line.file, l.line.line, l.line.step, l.line.text};
}

ResultEntry Session::entry_of(const ResultText &r) const {
    return {seconds_of(r.at_ns), r.result.module, r.result.subcmd, r.result.text, r.result.length, r.result.type};
}

namespace {

// "no gyroscope in the phone's sensor list", when the module said it found no such sensor
// ("sensor(Gyr) no find in the sensor list"); empty otherwise.
std::string missing_sensor_note(const std::vector<LoggedLine> &log) {
    static const std::string open = "sensor(", close = ") no find in the sensor list";
    for (const LoggedLine &l : log) {
        const std::string &text = l.line.text;
        size_t end = text.find(close);
        if (end == std::string::npos) continue;
        // Searching backwards from the closing words finds the nearest "sensor(", whatever the
        // line says before it. In "sensor(Gyr) no find in the sensor list" the closing words start
        // at 10 and the opening at 0, so 10 - 0 - 7 = 3 characters are taken: "Gyr".
        size_t begin = text.rfind(open, end);
        if (begin == std::string::npos) continue;
        std::string display = text.substr(begin + open.size(), end - begin - open.size());
        const SensorKind *kind = sensor_kind_by_display(display);
        // A sensor that is not in the table keeps the module's own spelling, so the note still
        // names it.
        std::string name = kind ? kind->profile_name : display;
        std::replace(name.begin(), name.end(), '_', ' ');
        return "no " + name + " in the phone's sensor list";
    }
    return "";
}

}  // namespace

// Needs the item's final state, status and stream summary, and the log taken from the store, so
// run() calls it after the item has ended. Items that gave no answer get neither board
// measurements nor a judgement.
void Session::judge(const Taken &taken, ItemRun &item_run) const {
    const TestItem &item = item_run.item;
    // The module's own word for a sensor the phone lacks says more than "no reading".
    if (item_run.state == ItemState::Answered && item_run.status != 0 &&
        (item_run.note.empty() || item_run.note == "no reading arrived")) {
        // Only an empty or generic note is replaced; a more specific one set earlier stays.
        std::string missing = missing_sensor_note(taken.log);
        if (!missing.empty()) item_run.note = missing;
    }
    if (item.subcmd == "pcba" && item_run.state == ItemState::Answered) {
        // The measurements are rebuilt from the item's log steps and result texts, which is why
        // run() keeps the log of items that do not stream even when events are not kept for
        // reports.
        BoardRecorder recorder(GivenParams(item.params.begin(), item.params.end()));
        for (const LoggedLine &l : taken.log) recorder.add_log(l.line.step, l.line.text);
        for (const ResultText &r : taken.results)
            if (r.result.subcmd == "pcba") recorder.add_result(r.result.text);
        item_run.board = recorder.measurements();
        // When the output did not name the sensor, the item's "type" parameter does, provided it
        // is a known kind.
        if (item_run.board->sensor.empty()) {
            for (const auto &[key, value] : item.params)
                if (key == "type")
                    if (const SensorKind *kind = sensor_kind_by_type_param(value)) item_run.board->sensor = kind->display;
        }
        if (item_run.status != 0 && item_run.board->attempts.empty() && item_run.note.empty())
            item_run.note = "the module judged no reading";
    }
    // A stream that failed to start or to stop keeps its figures but gets no judgement, so limits
    // are not applied to a partial measurement.
    if (item_run.stream && item_run.state == ItemState::Answered && item_run.status == 0)
        item_run.judgement = judge_stream(*item_run.stream, item.limits);
}

// The filter is set here so that lines logged during module_init already follow the options. The
// host keeps a callback holding `this`, so the session must stay in place for as long as the host
// may tick.
Session::Session(Host &host, ModuleSinks sinks, Console &console, OutputOptions options)
    : host_(host), sinks_(sinks), console_(console), options_(options), epoch_(Clock::now()) {
    DisplayFilter filter;
    filter.log_level = options_.log_level;
    filter.quiet = options_.quiet;
    filter.show_results = options_.show_results;
    sinks_.events.set_filter(filter);
    host_.set_tick([this] { tick(); });
}

double Session::now() const {
    return std::chrono::duration<double>(Clock::now() - epoch_).count();
}

bool Session::init() { return host_.init(kControlTimeout).returned; }

bool Session::deinit() {
    bool returned = host_.deinit(kControlTimeout).returned;
    // One more tick shows what module_deinit logged, as no later item will empty the display
    // queue.
    tick();
    return returned;
}

std::vector<LogEntry> Session::take_outside_log() {
    std::vector<LogEntry> out;
    for (const LoggedLine &l : sinks_.events.session_log().log) out.push_back(entry_of(l));
    return out;
}

void Session::show(const DisplayEvent &event) {
    if (event.kind == DisplayEvent::Kind::Log) {
        // The time and source file are left blank because this entry exists only to be formatted
        // for the terminal.
        console_.line(visible(format_log_line(LogEntry{0, event.log.level, {}, 0, event.log.step, event.log.text})));
        return;
    }
    std::string text = one_line(event.result.text);
    console_.line(visible("result " + event.result.subcmd + ": " + (text.empty() ? "(empty)" : text)));
}

void Session::tick() {
    // A long item's live line keeps its elapsed time, a few times a second.
    if (progress_ && *progress_ && running_ && Clock::now() - last_progress_ > std::chrono::milliseconds(250)) {
        last_progress_ = Clock::now();
        (*progress_)(*running_, sinks_.stream.readings());
    }
    uint64_t dropped_lines = 0, dropped_readings = 0;
    // The vectors are members so that their storage is reused from tick to tick.
    events_.clear();
    slots_.clear();
    sinks_.events.take_display(events_, dropped_lines);
    if (streaming_) sinks_.stream.take_display(slots_, dropped_readings);
    bool readings_shown = streaming_ && options_.show_readings && !options_.quiet;
    unshown_readings_ += dropped_readings;
    if (dropped_lines) console_.line("(" + std::to_string(dropped_lines) + " log lines not shown)");

    // Both queues are in order of arrival; shown merged by time. A terminal shows only the
    // newest reading, in place.
    size_t newest = slots_.size();
    if (readings_shown && console_.terminal() && !slots_.empty()) newest = slots_.size() - 1;
    size_t e = 0, s = 0;
    while (e < events_.size() || s < slots_.size()) {
        // On equal times the event goes first. Events at 10 and 30 with readings at 10 and 20 are
        // taken as event 10, reading 10, reading 20, event 30.
        bool take_event = s == slots_.size() ||
                          (e < events_.size() && events_[e].at_ns <= slots_[s].at_ns);
        if (take_event) {
            show(events_[e++]);
            continue;
        }
        const TextSlot &slot = slots_[s++];
        // Hidden readings are still stepped over, as the loop ends only when both queues are used
        // up.
        if (!readings_shown) continue;
        if (console_.terminal()) {
            if (s - 1 == newest)
                console_.live(one_line(slot_text(slot)) + "   (#" + std::to_string(slot.index) + ")");
            continue;
        }
        std::string line = "reading " + std::to_string(slot.index) + ": " + one_line(slot_text(slot));
        if (unshown_readings_) {
            if (!console_.passing_line("(" + std::to_string(unshown_readings_) + " readings not shown)"))
                continue;
            unshown_readings_ = 0;
        }
        if (!console_.passing_line(line)) ++unshown_readings_;
    }
}

void Session::run(ItemRun &item_run, const Started &started, const Progress &progress) {
    const TestItem &item = item_run.item;
    // Marked as running, so a report written now says where the run is.
    item_run.state = ItemState::Running;
    item_run.start = now();
    if (started) {
        started(item_run);
        item_run.start = now();  // the item's time is the module's, not its outputs'
    }
    EventStore &store = sinks_.events;
    StreamCollector &collector = sinks_.stream;
    if (progress) progress(item_run, 0);
    // These point at the caller's objects and are valid only during this call, so they are cleared
    // once the item is over.
    progress_ = &progress;
    running_ = &item_run;
    last_progress_ = Clock::now();

    bool streams = item.subcmd == "kiv";
    DisplayFilter filter;
    filter.log_level = options_.log_level;
    filter.quiet = options_.quiet;
    filter.show_results = options_.show_results;
    filter.hide_reading_lines = streams;
    filter.keep_item_log = options_.keep_events || !streams;  // a board test's judgement reads them
    store.set_filter(filter);
    store.begin_item();
    if (streams) {
        // Readings the module sends before module_run returns belong to the stream too.
        RecordWriter *recorder = nullptr;
        if (item.record) {
            try {
                sinks_.capture.begin(*item.record);
                recorder = &sinks_.capture;
            } catch (const OutputError &e) {
                // A record that cannot be opened does not stop the item: it streams without a
                // recorder. The outcome set here also keeps capture.end() from being called later
                // for a capture that did not begin.
                item_run.recorded = RecordOutcome{*item.record, 0, 0, e.what()};
            }
        }
        // The collector has to be started before module_run, or early readings would find it not
        // collecting.
        collector.start(options_.show_readings && !options_.quiet, recorder);
        streaming_ = true;
        unshown_readings_ = 0;
    }

    kiv_params_t params(item.params.begin(), item.params.end());
    Host::Answer answer = host_.run(item.subcmd, params, item.timeout);
    if (!answer.returned) {
        item_run.state = ItemState::NoAnswer;
        item_run.note = "no answer from module_run within " + seconds_text(item.timeout);
    } else {
        item_run.state = ItemState::Answered;
        item_run.status = answer.status;
    }

    if (streams && item_run.state == ItemState::Answered) {
        // The streaming time counts from the return of module_run, so a slow start does not
        // shorten it.
        Clock::time_point start = Clock::now();
        if (answer.status == 0) {
            // Without `seconds` the stream has no end of its own and runs until the wait is
            // interrupted.
            Clock::time_point end = item.seconds
                ? start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(*item.seconds))
                : Clock::time_point::max();
            // Wake a few times a second so that a progress line keeps time with no readings.
            for (;;) {
                // For a one-second item the wakes fall near 250, 500 and 750 ms and then exactly
                // at the end, because `min` caps the last one. Progress is told at the first
                // three; the fourth leaves the loop.
                Clock::time_point next = std::min(end, Clock::now() + std::chrono::milliseconds(250));
                if (!host_.wait_until(next)) {
                    item_run.interrupted = true;
                    break;
                }
                if (next == end) break;
                if (progress) progress(item_run, collector.readings());
            }
        }
        // The factory host stops every stream it asked for; this also switches the sensor off.
        Clock::time_point stopping = Clock::now();
        if (!host_.stop(kControlTimeout).returned) {
            item_run.state = ItemState::NoAnswer;
            item_run.note = "no answer from module_stop within " + seconds_text(kControlTimeout);
        }
        // The order matters: tick() shows queued readings only while streaming_ is set, and the
        // collector is finished before the capture is ended and the figures are read.
        tick();
        collector.finish();
        streaming_ = false;
        if (item.record && !item_run.recorded) item_run.recorded = sinks_.capture.end();
        StreamFigures figures = collector.figures();
        item_run.stream = summarize(figures, delay_of(item),
                                  std::chrono::duration<double>(stopping - start).count());
        // A note about module_stop giving no answer is kept, as it says more than the lack of
        // readings.
        if (item_run.stream->readings == 0 && item_run.note.empty()) item_run.note = "no reading arrived";
        // A terminal shows only the newest reading in place, so the leftover count is printed only
        // where readings go out line by line.
        if (unshown_readings_ && !console_.terminal() && options_.show_readings && !options_.quiet)
            console_.line("(" + std::to_string(unshown_readings_) + " readings not shown)");
        if (options_.show_readings) console_.keep_live();
    } else if (streams) {
        tick();
        collector.finish();
        streaming_ = false;
        if (item.record && !item_run.recorded) item_run.recorded = sinks_.capture.end();
    }

    progress_ = nullptr;
    running_ = nullptr;
    Taken taken = store.end_item();
    judge(taken, item_run);
    item_run.log_total = taken.log_total;
    item_run.results_total = taken.results_total;
    item_run.last_result = taken.last_result;
    if (options_.keep_events) {
        item_run.log.reserve(taken.log.size());
        for (const LoggedLine &l : taken.log) item_run.log.push_back(entry_of(l));
        item_run.results.reserve(taken.results.size());
        for (const ResultText &r : taken.results) item_run.results.push_back(entry_of(r));
    }
    if (item_run.stream) {
        // The store counts results apart from streamed readings, so 3 results and 200 readings
        // give a total of 203.
        item_run.results_total += item_run.stream->readings;
        std::vector<const TextSlot *> kept = collector.kept();
        // The last kept reading replaces the store's last result when it is as new or newer; on
        // equal times the reading wins.
        if (!kept.empty() && kept.back()->at_ns >= taken.last_result_ns)
            item_run.last_result = slot_text(*kept.back());
        if (options_.keep_events) {
            std::vector<ResultEntry> readings;
            readings.reserve(kept.size());
            for (const TextSlot *slot : kept)
                readings.push_back({seconds_of(slot->at_ns), slot->module, "kiv", slot_text(*slot), slot->length, slot->type});
            std::vector<ResultEntry> merged;
            merged.reserve(readings.size() + item_run.results.size());
            // std::merge needs both lists already ordered by time. On equal times the reading
            // comes first, since it is in the first range.
            std::merge(readings.begin(), readings.end(), item_run.results.begin(), item_run.results.end(),
                       std::back_inserter(merged),
                       [](const ResultEntry &a, const ResultEntry &b) { return a.t < b.t; });
            item_run.results = std::move(merged);
        }
    }
    // Covers module_run, the streaming, module_stop and the judging, but not the time the
    // `started` callback took.
    item_run.duration = now() - item_run.start;
}

}  // namespace kivhost
