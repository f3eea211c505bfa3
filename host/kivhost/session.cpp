// Running test items on the loaded module and recording what each one produced.
#include "session.h"

#include <cstdio>
#include <cstdlib>

namespace kivhost {

namespace {

constexpr double kControlTimeout = 30;  // module_init, module_stop, module_deinit

// Strips newlines, carriage returns and spaces from the end only, so "ok \r\n" becomes "ok". Tabs
// stay, and text made only of these characters becomes empty.
std::string without_trailing_space(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Gives 0 when the item has no "delay" or when its text does not start with a number; "20ms" gives
// 20.
int delay_of(const TestItem &item) {
    for (const auto &[key, value] : item.params)
        if (key == "delay") return std::atoi(value.c_str());  // as the module reads it
    return 0;
}

std::string seconds_text(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f s", s);
    return buffer;
}

}  // namespace

std::string format_log_line(const kiv_stub::LogLine &line) {
    return "[" + std::to_string(line.level) + "] " + line.step + ": " +
           without_trailing_space(line.text);
}

// A stream summary exists only after module_run answered with status 0 for a "kiv" item, so other
// items are judged by status alone.
bool ItemRecord::module_ok() const {
    if (state != State::Answered || status != 0) return false;
    return !stream || stream->readings > 0;
}

// Silence never counts as an expected failure: with expect_fail, status -1 passes, but an item
// without an answer fails, as does one cut short.
bool ItemRecord::passed(const TestItem &item) const {
    if (state != State::Answered || interrupted) return false;
    return item.expect_fail ? !module_ok() : module_ok();
}

Session::Session(Host &host, Console &console, OutputOptions options)
    : host_(host), console_(console), options_(options), epoch_(Clock::now()) {
    // The sink captures this, so the session must stay alive and at the same address for as long
    // as the host delivers events.
    host_.set_sink([this](const Event &event) { on_event(event); });
}

double Session::now() const {
    return std::chrono::duration<double>(Clock::now() - epoch_).count();
}

bool Session::init() { return host_.init(kControlTimeout).returned; }

bool Session::deinit() { return host_.deinit(kControlTimeout).returned; }

ItemRecord Session::run(const TestItem &item, const Progress &progress) {
    ItemRecord record;
    // Set before module_run is called, so that on_event files what arrives during the call under
    // this item.
    current_ = &record;
    record.start = now();
    auto report = [&] {
        if (progress) progress(record, stream_ ? &*stream_ : nullptr);
    };
    report();

    kiv_params_t params(item.params.begin(), item.params.end());
    bool streams = item.subcmd == "kiv";
    Host::Answer answer = host_.run(item.subcmd, params, item.timeout);
    if (!answer.returned) {
        record.state = ItemRecord::State::NoAnswer;
        record.note = "no answer from module_run within " + seconds_text(item.timeout);
    } else {
        record.state = ItemRecord::State::Answered;
        record.status = answer.status;
    }

    if (streams && record.state == ItemRecord::State::Answered) {
        if (answer.status == 0) {
            Clock::time_point start = Clock::now();
            stream_.emplace(delay_of(item), start);
            // Without seconds the end is the largest time point, so only a false return from
            // wait_until leaves the loop below.
            Clock::time_point end = item.seconds
                ? start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(*item.seconds))
                : Clock::time_point::max();
            // Wake a few times a second so that a progress line keeps time with no readings.
            for (;;) {
                // With seconds = 0.6 the waits end at about 0.25, 0.5 and 0.6 s; the first two
                // report progress and the last equals end and leaves the loop.
                Clock::time_point next = std::min(end, Clock::now() + std::chrono::milliseconds(250));
                if (!host_.wait_until(next)) {
                    record.interrupted = true;
                    break;
                }
                if (next == end) break;
                report();
            }
        }
        // The factory host stops every stream it asked for; this also switches the sensor off.
        Clock::time_point stopping = Clock::now();
        // stream_ is still set here, so readings that arrive during the stop are added to it. The
        // stop is also sent after a nonzero status, but not when module_run gave no answer. A stop
        // without an answer fails the item even if readings came.
        if (!host_.stop(kControlTimeout).returned) {
            record.state = ItemRecord::State::NoAnswer;
            record.note = "no answer from module_stop within " + seconds_text(kControlTimeout);
        }
        if (stream_) {
            record.stream = stream_->finish(stopping);
            stream_.reset();
            // An earlier note about module_stop is kept, as it matters more than the missing
            // readings.
            if (record.stream->readings == 0 && record.note.empty()) record.note = "no reading arrived";
        }
        if (options_.show_readings) console_.keep_live();
    }
    record.duration = now() - record.start;
    // The record is a local, so the pointer must not outlive this call. Log lines that arrive
    // between items go to outside_log_.
    current_ = nullptr;
    return record;
}

void Session::show_log(const kiv_stub::LogLine &line) {
    if (options_.quiet || line.level < options_.log_level) return;
    // While streaming, each reading's own log line repeats the reading shown beside it.
    if (stream_ && line.step == "print_event" && line.level < 5) return;
    console_.line(format_log_line(line));
}

void Session::on_event(const Event &event) {
    // Uses the event's own time, not the time of handling, on the same scale as now().
    double t = std::chrono::duration<double>(event.at - epoch_).count();
    if (event.kind == Event::Kind::Log) {
        if (!current_)
            outside_log_.push_back({t, event.log});
        else if (options_.keep_events)
            current_->log.push_back({t, event.log});
        show_log(event.log);
        return;
    }
    const kiv_stub::Result &result = event.result;
    if (current_) {
        // The count and the last text are kept even without keep_events, so a long stream does not
        // make the record grow with each reading.
        ++current_->result_count;
        current_->last_result = result.text;
        if (options_.keep_events) current_->results.push_back({t, result});
    }
    std::string text = one_line(result.text);
    // A "kiv" result that arrives while no stream is open falls through and is printed as an
    // ordinary result.
    if (stream_ && result.subcmd == "kiv") {
        // Comes before the quiet check so that hidden readings still count, and before readings()
        // is asked for the number to show.
        stream_->add_text(result.text, event.at);
        if (options_.quiet || !options_.show_readings) return;
        std::string n = std::to_string(stream_->readings());
        if (console_.terminal())
            console_.live(text + "   (#" + n + ")");
        else
            console_.line("reading " + n + ": " + text);
        return;
    }
    // Depends on show_results alone: quiet does not silence these lines.
    if (options_.show_results) console_.line("result " + result.subcmd + ": " + (text.empty() ? "(empty)" : text));
}

}  // namespace kivhost
