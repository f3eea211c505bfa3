// The page of one plan run, drawn from the run as its JSON report reads back: the same record,
// verdicts and messages as the terminal and the other reports show.
#include "page/run_page.h"
#include "common/number_forms.h"

#include <cmath>
#include <cstdio>

#include "common/bounds.h"
#include "common/identity.h"
#include "page/html_page.h"
#include "judge/readings.h"
#include "judge/sensor_kinds.h"
#include "report/json_report.h"

namespace kivhost {

namespace {

using nlohmann::json;

// A measurement's number as the terminal shows it: "9.81000", "nan", or "-" for none.
std::string measured_text(const std::optional<double> &v) { return v ? value_text(*v) : "-"; }

// "[9.30000, 10.30000]", "-" for a limit not set.
std::string limits_text(const Measurement &m) { return "[" + measured_text(m.low) + ", " + measured_text(m.high) + "]"; }

// "z = 11.78011 ✗ [9.30000, 10.30000] m/s²", in red when outside.
std::string measurement_html(const Measurement &m) {
    // Returns finished markup, with the name, value, limits and unit escaped on the way, so
    // callers must not escape it again.
    std::string html = "<span class=\"m" + std::string(m.inside ? "" : " out") + "\">" + html_text(m.name) +
                       " = " + html_text(measured_text(m.value));
    if (!m.inside) html += " ✗";
    // One limit is enough to show the brackets, with "-" for the other: a low limit alone reads
    // "[9.30000, -]". A measurement without limits shows just its value.
    if (m.low || m.high) {
        html += " <span class=\"lim\">" + html_text(limits_text(m));
        if (m.low_missing || m.high_missing) html += " (a limit not given, read as 0)";
        html += "</span>";
    }
    if (!m.unit.empty()) html += " " + html_text(m.unit);
    return html + "</span>";
}

// The measurements an item's row shows: a board test's reported reading, a stream's judged
// figures.
std::string measurements_html(const ItemRun &r) {
    // A board test's reported reading comes first; when it is empty or there is none, the stream's
    // judgement is tried. The pointer refers into r, so nothing is copied, and staying null gives
    // an empty cell.
    const std::vector<Measurement> *ms = nullptr;
    if (r.board && !r.board->reported.empty()) ms = &r.board->reported;
    else if (r.judgement) ms = &r.judgement->measurements;
    std::string html;
    if (ms)
        for (const Measurement &m : *ms) html += (html.empty() ? "" : "<br>") + measurement_html(m);
    return html;
}

// The kivhost:: is essential. This function hides the one of the same name outside the unnamed
// namespace, so an unqualified call would convert the double back to an optional and call itself
// without end.
std::string seconds_text(std::optional<double> s) { return s ? kivhost::seconds_text(*s) : "-"; }

// Takes markup as it is, so plain text must go through html_text first. That lets the same helper
// carry the spans of measurements_html.
std::string cell(const std::string &html, const char *cls = nullptr) {
    return cls ? "<td class=\"" + std::string(cls) + "\">" + html + "</td>" : "<td>" + html + "</td>";
}

// The index counts from 0 and the heading from 1, so index 0 gives "#1", the number the item has
// in the items table.
std::string item_heading(size_t index, const ItemRun &r) { return "#" + std::to_string(index + 1) + " " + r.item.name; }

// Gathers each row's text from whatever the run recorded, adding names, versions and checksums
// where they are present; rows left empty are dropped at the end.
void identity_table(HtmlPage &page, const PlanRun &run) {
    const RunIdentity &id = run.identity;
    std::string module_text = run.module_path;
    if (!id.descriptor_name.empty())
        module_text += " (" + id.descriptor_name + ", version " + std::to_string(id.descriptor_version) + ")";
    if (id.module.facts) module_text += ", sha256 " + id.module.facts->sha256;
    std::string device_text = !id.device_name.empty() ? id.device_name : run.device;
    if (!id.device_sha256.empty()) device_text += ", sha256 " + id.device_sha256;
    std::string plan_text = run.plan_name;
    if (!run.plan_file.empty()) plan_text += " (" + run.plan_file + ")";
    // A default time_point, the clock's epoch, stands for "not recorded". The start then falls
    // back on the text in run.started_at, and a missing end is simply left off.
    std::string times = id.started != std::chrono::system_clock::time_point{} ? utc_iso8601(id.started) : run.started_at;
    if (id.ended != std::chrono::system_clock::time_point{}) times += " to " + utc_iso8601(id.ended);
    times += ", " + seconds_text(run.duration);
    const std::pair<const char *, std::string> rows[] = {
        {"plan", plan_text},
        {"serial", id.serial},
        {"station", id.station},
        {"line", id.line},
        {"operator", id.operator_name},
        {"host", id.host_name},
        {"device", device_text},
        {"calibration", run.calibration},
        {"module", module_text},
        {"kivhost", id.kivhost_version},
        {"time", times},
    };
    page << "<table class=\"identity\">\n";
    for (const auto &[label, value] : rows)
        if (!value.empty()) page << "<tr><th>" + std::string(label) + "</th><td>" + html_text(value) + "</td></tr>\n";
    page << "</table>\n";
}

void items_table(HtmlPage &page, const PlanRun &run) {
    page << "<h2>Items</h2>\n<table class=\"items\">\n<tr><th>#</th><th>item</th><th>sub-command</th>"
            "<th>verdict</th><th>measured [low, high]</th><th>time</th><th>message</th></tr>\n";
    for (size_t i = 0; i < run.items.size(); ++i) {
        const ItemRun &r = run.items[i];
        std::string outcome = verdict_text(r);
        // Anything but a pass marks the row, an item that was not run included. Such an item also
        // shows "-" for its time.
        bool bad = outcome != outcome_text(Outcome::Pass);
        page << std::string("<tr") + (bad ? " class=\"bad\"" : "") + ">" + cell(std::to_string(i + 1), "num") +
                    cell(html_text(r.item.name)) + cell(html_text(r.item.subcmd)) + "<td class=\"verdict " +
                    verdict_class(outcome) + "\">" + html_text(outcome) + "</td>" + cell(measurements_html(r)) +
                    cell(html_text(r.state == ItemState::NotRun ? "-" : seconds_text(r.duration)), "num") +
                    cell(html_text(item_message(r))) + "</tr>\n";
    }
    page << "</table>\n";
}

// The limits of a stream's axis, from the judged figure on its mean ("z.mean").
const Measurement *axis_limits(const ItemRun &r, const std::string &axis) {
    // Looks for the figure by name, so axis "z" finds "z.mean" and a sensor with one value finds
    // "value.mean". Null means that nothing was judged on that mean, and the chart is drawn
    // without limits.
    if (!r.judgement) return nullptr;
    for (const Measurement &m : r.judgement->measurements)
        if (m.name == axis + ".mean") return &m;
    return nullptr;
}

// One chart per axis of a stream's kept readings, a gap where the report left readings out.
void stream_charts(HtmlPage &page, size_t index, const ItemRun &r) {
    // r.stream must be set, which run_page checks before the call. The kept results are parsed
    // back into points per axis, and then each axis gets its chart.
    static const char *const kAxes[] = {"x", "y", "z"};
    const StreamSummary &stream = *r.stream;
    std::vector<json> axes;  // per axis: [[t, value], ...]
    std::string sensor = stream.sensor, unit;
    uint64_t readings = 0, nonfinite = 0, gaps = 0;
    double last_t = 0;
    // The report keeps the first and the last results of a long stream: the line breaks where
    // the others were left out.
    bool cut = r.results_total > r.results.size();
    for (size_t i = 0; i < r.results.size(); ++i) {
        const ResultEntry &result = r.results[i];
        Reading reading;
        if (!parse_reading(result.text.data(), result.text.size(), reading)) continue;
        // The first result that parses fixes the number of axes; a later one with a different
        // number of values is skipped, so all the axes hold points for the same times.
        if (axes.empty()) axes.resize(static_cast<size_t>(reading.count), json::array());
        if (static_cast<int>(axes.size()) != reading.count) continue;
        // Index kKeptHead is the first result kept from the end of the stream. A null point
        // halfway breaks the line there: with the last reading at 4 s and this one at 96 s it sits
        // at 50 s. If nothing has been plotted yet, there is no line to break.
        if (cut && i == bounds::kKeptHead && readings > 0) {
            for (json &a : axes) a.push_back(json::array({(last_t + result.t) / 2, nullptr}));
            ++gaps;
        }
        for (int k = 0; k < reading.count; ++k) {
            // A value that is not finite is counted and plotted as null at its time, so the other
            // axes keep their points for that reading.
            bool finite = std::isfinite(reading.values[k]);
            nonfinite += !finite;
            axes[static_cast<size_t>(k)].push_back(json::array({result.t, plot_number(reading.values[k])}));
        }
        ++readings;
        last_t = result.t;
    }
    // A sensor name that matches no known kind leaves the unit empty, and the charts are drawn
    // without one.
    if (const SensorKind *kind = sensor_kind_by_display(sensor)) unit = kind->unit;
    page << "<h3>" + html_text(item_heading(index, r)) + "</h3>\n<p class=\"note\">" +
                html_text(sensor + ": " + std::to_string(stream.readings) + " readings in " +
                          seconds_text(stream.seconds) + "; " + std::to_string(readings) + " shown" +
                          (gaps ? " (the first and the last; the others are not kept)" : "") +
                          (nonfinite ? "; " + std::to_string(nonfinite) + " values not finite are left out" : "")) +
                "</p>\n";
    // The judged figures that are no line on an axis (rate, largest gap), beside the charts.
    if (r.judgement) {
        // Names with a dot, such as "z.mean", belong to an axis; those without one have no chart
        // to appear in and are listed as text.
        std::string judged;
        for (const Measurement &m : r.judgement->measurements)
            if (m.name.find('.') == std::string::npos) judged += (judged.empty() ? "" : "; ") + describe(m);
        if (!judged.empty()) page << "<p class=\"note judged\">" + html_text("judged: " + judged) + "</p>\n";
    }
    if (axes.empty()) {
        page << "<p class=\"note\">No readings kept to plot.</p>\n";
        return;
    }
    page << "<div class=\"charts wide\">\n";
    for (size_t k = 0; k < axes.size(); ++k) {
        // A single series is called "value"; otherwise the name comes from kAxes. That array has
        // three entries, so a reading with more values would need more names there.
        std::string axis = axes.size() == 1 ? "value" : kAxes[k];
        json chart_data = {{"title", sensor + " " + axis}, {"axis", axis}, {"unit", unit}, {"points", std::move(axes[k])},
                           {"limit_name", "mean"}, {"low", nullptr}, {"high", nullptr}};
        // The frame turns red by the judged mean of this axis alone. Each axis's points are moved
        // into the chart, so axes[k] must not be read after this.
        bool failed = false;
        if (const Measurement *m = axis_limits(r, axis)) {
            chart_data["low"] = plot_number(m->low);
            chart_data["high"] = plot_number(m->high);
            failed = !m->inside;
        }
        page << page.chart("stream", std::move(chart_data), failed);
    }
    page << "</div>\n";
}

// One chart per measurement of a board test: its value at each attempt against its limits.
void board_charts(HtmlPage &page, size_t index, const ItemRun &r) {
    const BoardMeasurements &board = *r.board;
    // Leaving when both lists are empty is what allows attempts.front() below: with no reported
    // reading there is then at least one attempt.
    if (board.attempts.empty() && board.reported.empty()) return;
    // The names and limits of the reported reading, else of the first attempt.
    const std::vector<Measurement> &names = !board.reported.empty() ? board.reported : board.attempts.front().measurements;
    for (const Measurement &m : names) {
        json labels = json::array(), values = json::array(), inside = json::array();
        std::string unplotted;
        // Adds one point to three arrays that are matched by position, so they must grow together.
        // A value that cannot be plotted still takes its place as null and is spelled out in the
        // title, as in "attempt 2 nan".
        auto add = [&](const std::string &label, const Measurement &value) {
            labels.push_back(label);
            values.push_back(plot_number(value.value));
            inside.push_back(value.inside);
            bool plotted = value.value && std::isfinite(*value.value);
            if (!plotted) unplotted += (unplotted.empty() ? "" : ", ") + label + " " + measured_text(value.value);
        };
        // Attempts are searched by the measurement's name, not by position, so an attempt that
        // lacks it adds no point and the labels keep the attempts' own numbers.
        for (const BoardAttempt &a : board.attempts)
            for (const Measurement &am : a.measurements)
                if (am.name == m.name) add("attempt " + std::to_string(a.number), am);
        // Reached without labels only when the name comes from the reported reading and no attempt
        // has it; that reading is then the single point.
        if (labels.empty()) add("reported", m);
        std::string title = m.name + (m.unit.empty() ? "" : " (" + m.unit + ")");
        if (!unplotted.empty()) title += ": " + unplotted;
        json chart_data = {{"item", item_heading(index, r)}, {"title", title}, {"measurement", m.name}, {"unit", m.unit},
                           {"labels", labels}, {"values", values}, {"inside", inside},
                           {"low", plot_number(m.low)}, {"high", plot_number(m.high)},
                           {"low_missing", m.low_missing}, {"high_missing", m.high_missing}};
        // The frame follows m, the reported reading or else the first attempt, so a value outside
        // its limits at some other attempt does not turn it red by itself.
        page << page.chart("attempts", std::move(chart_data), !m.inside);
    }
}

}  // namespace

BuiltPage run_page(const std::string &report_text, const std::string &source) {
    // The page is drawn from the parsed report alone; source only names the report, for the reader
    // and in the closing note.
    PlanRun run = read_json_report(report_text, source);
    HtmlPage page("kivhost: " + run.plan_name + (run.identity.serial.empty() ? "" : " on " + run.identity.serial));
    bool passed = run.passed();
    // The order of the tests matters: a run that did not finish is INCOMPLETE and not FAIL, even
    // if an item had already failed.
    std::string banner = passed ? "PASS" : !run.finished ? "INCOMPLETE" : "FAIL";
    std::string summary = summary_line(run);
    if (run.interrupted()) summary += " (interrupted by " + signal_name(run.stop_signal) + ")";
    else if (!run.finished) summary += " (the run did not finish)";
    page << "<h1>Plan " + html_text(run.plan_name) + "</h1>\n<p class=\"summary\"><span class=\"banner " +
                (passed ? "pass" : run.finished ? "fail" : "warn") + "\">" + banner + "</span>" + html_text(summary) +
                "</p>\n";
    identity_table(page, run);
    items_table(page, run);

    bool any = false;
    // The heading is written on the first stream found, so a plan without streams has no empty
    // section. The item's index in the whole run is passed on, which keeps the chart headings in
    // step with the items table.
    for (size_t i = 0; i < run.items.size(); ++i) {
        if (!run.items[i].stream) continue;
        if (!any) page << "<h2>Streams</h2>\n";
        any = true;
        stream_charts(page, i, run.items[i]);
    }
    // The flag is used again for the board tests. After this loop it also tells whether the div
    // holding their charts was opened and has to be closed; stream_charts closes its own.
    any = false;
    for (size_t i = 0; i < run.items.size(); ++i) {
        if (!run.items[i].board) continue;
        if (!any) page << "<h2>Board tests</h2>\n<p class=\"note\">Each value the module judged, at every "
                          "attempt, against its limits; a cross is a value outside.</p>\n<div class=\"charts\">\n";
        any = true;
        board_charts(page, i, run.items[i]);
    }
    if (any) page << "</div>\n";
    page << "<p class=\"note\">Written by kivhost report --html from " + html_text(source) + ".</p>\n";
    return {page.html(), run.items.size(), page.chart_count()};
}

}  // namespace kivhost
