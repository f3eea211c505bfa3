/*
 * Shows a run on the console as its events arrive: progress replaces a live line, a finished item
 * becomes a lasting line, and the end of the run prints the table, the summary, the failures and
 * the verdict. The object holds display settings alone and reads everything else from the PlanRun
 * passed to each call. The free functions build the table and the failure lines as plain strings,
 * with `result_column` choosing what to say about an item, and `run_finished` lays them out.
 */
#include "report/terminal_output.h"
#include "common/number_forms.h"

#include <unistd.h>

#include <cstdio>

#include "common/text_table.h"
#include "common/visible_text.h"
#include "report/measurement_forms.h"
#include "report/station_banner.h"

namespace kivhost {

namespace {

// Items are numbered from 1 here, so index 0 of 16 reads "[1/16] name"; the table and the failure
// lines number them the same way.
std::string item_head(const PlanRun &run, size_t index) {
    return "[" + std::to_string(index + 1) + "/" + std::to_string(run.items.size()) + "] " + visible(run.items[index].item.name);
}

}  // namespace

// The states without an answer return first, each with its own short text. After them the first
// kind of result that applies wins: stream, step, board measurements, result text, then
// calibration or the note. Problems and interruption are appended in brackets.
std::string result_column(const ItemRun &r, bool colour) {
    if (r.state == ItemState::NotRun) return r.skipped != Skip::No ? skip_text(r.skipped) : "not run";
    if (r.state == ItemState::Running) return "running";
    if (r.state == ItemState::NoAnswer) return r.note;
    std::string text;
    if (r.stream) {
        const StreamSummary &s = *r.stream;
        text = std::to_string(s.readings) + " readings";
        if (s.nonfinite) text += ", " + std::to_string(s.nonfinite) + " not finite";
        // The rate stands in when there are no judged measurements to show, and is left out if it
        // is unknown.
        if (r.judgement && !r.judgement->measurements.empty())
            text += ": " + measurements_cell(r.judgement->measurements, colour);
        else if (s.rate_hz) {
            text += formatted(" at %.1f Hz", *s.rate_hz);
        }
        // The rules that are no measurement: no reading, a stuck sensor.
        if (r.judgement)
            for (const StreamFailure &f : r.judgement->failures)
                if (f.whole_stream()) text += "; " + f.text;
    } else if (r.item.is_step()) {
        text = visible(one_line(r.item.step)) + (r.last_result.empty() ? "" : "; " + r.last_result);
    } else if (r.board && !r.board->reported.empty()) {
        text = r.board->sensor + ": " + measurements_cell(r.board->reported, colour);
    } else if (r.results_total > 0) {
        text = visible(one_line(r.last_result));
    } else {
        std::string calibration = calibration_line(r);
        // Nothing else to show: the note says what went wrong.
        text = !calibration.empty() ? calibration : !r.note.empty() ? r.note : "(no result text from the module)";
    }
    // The note is skipped when it already is the whole text, as in the last fallback above, or it
    // would appear twice. Streams leave it out too.
    if (!r.note.empty() && !r.stream && text != r.note) text += " [" + r.note + "]";
    if (r.recorded && !r.recorded->error.empty()) text += " [" + r.recorded->error + "]";
    if (r.interrupted) text += " [interrupted]";
    return text;
}

std::vector<std::vector<std::string>> item_table(const PlanRun &run, bool colour) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", "item", "sub-command", "status", "verdict", "time", "result"});
    for (size_t i = 0; i < run.items.size(); ++i) {
        const ItemRun &r = run.items[i];
        // A running item has no final outcome to paint yet, so its verdict is given as uncoloured
        // text.
        std::string v = r.state == ItemState::Running ? verdict_text(r) : painted(r.outcome(), colour);
        // The star marks an item that passed because it was expected to fail; `run_finished`
        // prints the footnote that explains it, under the same condition.
        if (r.item.expect_fail && r.passed()) v += "*";
        // The status shows for answered items and the time for items that were started; elsewhere
        // a "-" keeps the seven cells in step with the heading.
        rows.push_back({std::to_string(i + 1), visible(r.item.name), visible(r.item.subcmd),
                        r.state == ItemState::Answered ? std::to_string(r.status) : "-", v,
                        r.state == ItemState::NotRun ? "-" : seconds_text(r.duration), result_column(r, colour)});
    }
    return rows;
}

std::vector<std::string> failed_item_lines(const PlanRun &run) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < run.items.size(); ++i) {
        const ItemRun &r = run.items[i];
        // Items that were not run are left out although they did not pass: they have no failure to
        // explain, and the table already shows them.
        if (r.passed() || r.state == ItemState::NotRun) continue;
        lines.push_back("  #" + std::to_string(i + 1) + " " + visible(r.item.name) + ": " + visible(failure_message(r)));
    }
    return lines;
}

TerminalOutput::TerminalOutput(Console &console, bool quiet, bool colour, bool big_verdict)
    : console_(console), quiet_(quiet), colour_(colour), big_verdict_(big_verdict) {}

void TerminalOutput::item_progress(const PlanRun &run, size_t index, uint64_t readings, double elapsed) {
    if (quiet_) return;
    const TestItem &item = run.items[index].item;
    std::string note = item_head(run, index) + " (" + visible(item.subcmd) + ")";
    // The reading count is shown for this sub-command alone; other items show just the elapsed
    // time.
    if (item.subcmd == "kiv") note += ": " + std::to_string(readings) + " readings";
    console_.live(note + ", " + seconds_text(elapsed));
}

void TerminalOutput::item_finished(const PlanRun &run, size_t index) {
    if (quiet_) return;
    const ItemRun &r = run.items[index];
    // The live line has to go before the lasting one is printed, or the two would share a row.
    console_.clear_live();
    console_.line(item_head(run, index) + ": " + painted(r.outcome(), colour_) + " (" + seconds_text(r.duration) + ")");
}

// Does not look at `quiet_`: the table, summary and verdict are printed in quiet mode too.
void TerminalOutput::run_finished(const PlanRun &run) {
    console_.line("");
    // The window width is asked for only when the console is a terminal; otherwise the table is
    // laid out with a width of 0.
    size_t width = console_.terminal() ? terminal_width(STDOUT_FILENO) : 0;
    for (const std::string &line : columns(item_table(run, colour_), width)) console_.line(line);
    console_.line("");
    bool any_expected_failure = false;
    for (const ItemRun &r : run.items) any_expected_failure = any_expected_failure || (r.item.expect_fail && r.passed());
    if (any_expected_failure) console_.line("* failed, as the item expects");
    console_.line(summary_line(run) + (run.interrupted() ? " (interrupted)" : ""));
    std::vector<std::string> failed = failed_item_lines(run);
    if (!failed.empty()) {
        console_.line("did not pass:");
        for (const std::string &line : failed) console_.line(line);
    }
    // Last, where the eye lands: the verdict with the serial.
    Outcome verdict = run_verdict(run);
    // Block letters need both the setting and a terminal, so output sent to a file or pipe gets
    // just the verdict line below.
    if (big_verdict_ && console_.terminal()) {
        console_.line("");
        for (const std::string &row : big_word(outcome_text(verdict), colour_, verdict)) console_.line("  " + row);
        console_.line("");
    }
    std::string line = verdict_line(run);
    console_.line(colour_ ? verdict_colour(verdict) + line + "\033[0m" : line);
}

}  // namespace kivhost
