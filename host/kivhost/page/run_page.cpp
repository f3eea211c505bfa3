// The page of one plan run, read back from its JSON report. The report is outside input: every
// field is read with its type checked, and a field of the wrong type makes the file bad input.
#include "page/run_page.h"

#include <cmath>
#include <cstdio>

#include "common/bounds.h"
#include "page/html_page.h"
#include "common/errors.h"
#include "judge/readings.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

using nlohmann::json;

// A field as text whatever JSON gave: "" for a missing one or null, numbers as JSON writes them.
std::string text_of(const json &j, const char *key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<double> number_of(const json &j, const char *key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

const json &object_of(const json &j, const char *key) {
    static const json empty = json::object();
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : empty;
}

const json &array_of(const json &j, const char *key) {
    static const json empty = json::array();
    auto it = j.find(key);
    return it != j.end() && it->is_array() ? *it : empty;
}

bool flag_of(const json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A measurement's number as the terminal shows it: "9.81000", "nan" (a non-finite value the
// report keeps as text beside a null), or "-" for none.
std::string measured_text(const json &m, const char *key) {
    if (auto v = number_of(m, key)) return value_text(*v);
    std::string text = text_of(m, (std::string(key) + "_text").c_str());
    return text.empty() ? "-" : text;
}

// "[9.30000, 10.30000]", "-" for a limit not set.
std::string limits_text(const json &m) {
    return "[" + measured_text(m, "low") + ", " + measured_text(m, "high") + "]";
}

bool has_limit(const json &m, const char *key) {
    return number_of(m, key) || !text_of(m, (std::string(key) + "_text").c_str()).empty();
}

// "z = 11.78011 ✗ [9.30000, 10.30000] m/s²", in red when outside.
std::string measurement_html(const json &m) {
    bool inside = flag_of(m, "inside");
    std::string html = "<span class=\"m" + std::string(inside ? "" : " out") + "\">" +
                       html_text(text_of(m, "name")) + " = " + html_text(measured_text(m, "value"));
    if (!inside) html += " ✗";
    if (has_limit(m, "low") || has_limit(m, "high")) {
        html += " <span class=\"lim\">" + html_text(limits_text(m));
        if (flag_of(m, "low_missing") || flag_of(m, "high_missing")) html += " (a limit not given, read as 0)";
        html += "</span>";
    }
    std::string unit = text_of(m, "unit");
    if (!unit.empty()) html += " " + html_text(unit);
    return html + "</span>";
}

std::string measurements_html(const json &ms) {
    std::string html;
    for (const json &m : ms) {
        if (!m.is_object()) continue;
        html += (html.empty() ? "" : "<br>") + measurement_html(m);
    }
    return html;
}

// The measurements an item's row shows: a board test's reported reading, a stream's judged
// figures.
const json &row_measurements(const json &item) {
    const json &ms = object_of(item, "measurements");
    const json &reported = array_of(ms, "reported");
    return reported.empty() ? array_of(ms, "stream") : reported;
}

std::string seconds_text(std::optional<double> s) {
    if (!s) return "-";
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.2f s", *s);
    return buffer;
}

// Why an item did not pass, as the terminal says it: a stream's failed rules, the values
// outside their limits, else the module's status and kivhost's note.
std::string item_message(const json &item, const std::string &outcome) {
    bool expect_fail = text_of(item, "expect") == "fail";
    std::string status = text_of(item, "status");
    if (outcome == "PASS")
        return expect_fail ? "failed (status " + status + "), as the item expects" : "";
    std::string message;
    auto add = [&](const std::string &part) { message += (message.empty() ? "" : "; ") + part; };
    for (const json &f : array_of(object_of(item, "measurements"), "failures"))
        if (f.is_string()) add(f.get<std::string>());
    if (!message.empty()) return message;
    for (const json &m : array_of(object_of(item, "measurements"), "reported"))
        if (m.is_object() && !flag_of(m, "inside"))
            add(text_of(m, "name") + " = " + measured_text(m, "value") + " outside " + limits_text(m) +
                (text_of(m, "unit").empty() ? "" : " " + text_of(m, "unit")));
    if (!message.empty()) return message;
    if (!status.empty()) message = "status " + status;
    std::string note = text_of(item, "note");
    if (!note.empty()) message += (message.empty() ? "" : ", ") + note;
    if (flag_of(item, "interrupted")) message += (message.empty() ? "" : ", ") + std::string("interrupted");
    if (expect_fail && !status.empty()) message += " (expected to fail)";
    return message;
}

std::string cell(const std::string &html, const char *cls = nullptr) {
    return cls ? "<td class=\"" + std::string(cls) + "\">" + html + "</td>" : "<td>" + html + "</td>";
}

std::string item_heading(const json &item) {
    return "#" + text_of(item, "index") + " " + text_of(item, "name");
}

void identity_table(HtmlPage &page, const json &report) {
    const json &id = object_of(report, "identity");
    const json &plan = object_of(report, "plan");
    const json &module = object_of(report, "module");
    const json &device = object_of(id, "device");
    const json &module_file = object_of(id, "module");
    std::string module_text = text_of(module, "file");
    std::string name = text_of(module, "name"), version = text_of(module, "version");
    if (!name.empty()) module_text += " (" + name + (version.empty() ? "" : ", version " + version) + ")";
    std::string sha = text_of(module_file, "sha256");
    if (!sha.empty()) module_text += ", sha256 " + sha;
    std::string device_text = text_of(device, "name");
    if (device_text.empty()) device_text = text_of(report, "device");
    if (!text_of(device, "sha256").empty()) device_text += ", sha256 " + text_of(device, "sha256");
    std::string plan_text = text_of(plan, "name");
    if (!text_of(plan, "file").empty()) plan_text += " (" + text_of(plan, "file") + ")";
    std::string times = text_of(id, "started_at");
    if (times.empty()) times = text_of(report, "started_at");
    if (!text_of(id, "ended_at").empty()) times += " to " + text_of(id, "ended_at");
    times += ", " + seconds_text(number_of(report, "duration"));
    const std::pair<const char *, std::string> rows[] = {
        {"plan", plan_text},
        {"serial", text_of(id, "serial")},
        {"station", text_of(id, "station")},
        {"line", text_of(id, "line")},
        {"operator", text_of(id, "operator")},
        {"host", text_of(id, "hostname")},
        {"device", device_text},
        {"calibration", text_of(report, "calibration")},
        {"module", module_text},
        {"kivhost", text_of(id, "kivhost_version")},
        {"time", times},
    };
    page << "<table class=\"identity\">\n";
    for (const auto &[label, value] : rows)
        if (!value.empty()) page << "<tr><th>" + std::string(label) + "</th><td>" + html_text(value) + "</td></tr>\n";
    page << "</table>\n";
}

void items_table(HtmlPage &page, const json &items) {
    page << "<h2>Items</h2>\n<table class=\"items\">\n<tr><th>#</th><th>item</th><th>sub-command</th>"
            "<th>verdict</th><th>measured [low, high]</th><th>time</th><th>message</th></tr>\n";
    for (const json &item : items) {
        std::string outcome = text_of(item, "outcome");
        bool bad = outcome != "PASS";
        page << std::string("<tr") + (bad ? " class=\"bad\"" : "") + ">" + cell(html_text(text_of(item, "index")), "num") +
                    cell(html_text(text_of(item, "name"))) + cell(html_text(text_of(item, "subcmd"))) +
                    "<td class=\"verdict " + verdict_class(outcome) + "\">" + html_text(outcome) + "</td>" +
                    cell(measurements_html(row_measurements(item))) +
                    cell(html_text(text_of(item, "state") == "not run" ? "-" : seconds_text(number_of(item, "duration"))),
                         "num") +
                    cell(html_text(item_message(item, outcome))) + "</tr>\n";
    }
    page << "</table>\n";
}

// The limits of a stream's axis, from the judged figure on its mean ("z.mean").
const json *axis_limits(const json &item, const std::string &axis) {
    for (const json &m : array_of(object_of(item, "measurements"), "stream"))
        if (m.is_object() && text_of(m, "name") == axis + ".mean") return &m;
    return nullptr;
}

// One chart per axis of a stream's kept readings, a gap where the report left readings out.
void stream_charts(HtmlPage &page, const json &item) {
    static const char *const kAxes[] = {"x", "y", "z"};
    const json &stream = object_of(item, "stream");
    std::vector<json> axes;  // per axis: [[t, value], ...]
    std::string sensor = text_of(stream, "sensor"), unit;
    uint64_t readings = 0, nonfinite = 0, gaps = 0;
    double last_t = 0;
    // The report keeps the first and the last results of a long stream: the line breaks where
    // the others were left out.
    const json &results = array_of(item, "results");
    bool cut = number_of(item, "results_omitted").value_or(0) > 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const json &r = results[i];
        if (!r.is_object()) continue;
        std::string text = text_of(r, "text");
        Reading reading;
        if (!parse_reading(text.data(), text.size(), reading)) continue;
        auto t = number_of(r, "t");
        if (!t) continue;
        if (axes.empty()) axes.resize(static_cast<size_t>(reading.count), json::array());
        if (static_cast<int>(axes.size()) != reading.count) continue;
        if (cut && i == bounds::kKeptHead && readings > 0) {
            for (json &a : axes) a.push_back(json::array({(last_t + *t) / 2, nullptr}));
            ++gaps;
        }
        for (int k = 0; k < reading.count; ++k) {
            bool finite = std::isfinite(reading.values[k]);
            nonfinite += !finite;
            axes[static_cast<size_t>(k)].push_back(json::array({*t, plot_number(reading.values[k])}));
        }
        ++readings;
        last_t = *t;
    }
    if (const SensorKind *kind = sensor_kind_by_display(sensor)) unit = kind->unit;
    page << "<h3>" + html_text(item_heading(item)) + "</h3>\n<p class=\"note\">" +
                html_text(sensor + ": " + text_of(stream, "readings") + " readings in " +
                          seconds_text(number_of(stream, "seconds")) + "; " + std::to_string(readings) +
                          " shown" + (gaps ? " (the first and the last; the others are not kept)" : "") +
                          (nonfinite ? "; " + std::to_string(nonfinite) + " values not finite are left out" : "")) +
                "</p>\n";
    if (axes.empty()) {
        page << "<p class=\"note\">No readings kept to plot.</p>\n";
        return;
    }
    page << "<div class=\"charts wide\">\n";
    for (size_t k = 0; k < axes.size(); ++k) {
        std::string axis = axes.size() == 1 ? "value" : kAxes[k];
        json chart_data = {{"title", sensor + " " + axis}, {"axis", axis}, {"unit", unit}, {"points", std::move(axes[k])},
                     {"limit_name", "mean"}, {"low", nullptr}, {"high", nullptr}};
        bool failed = false;
        if (const json *m = axis_limits(item, axis)) {
            chart_data["low"] = plot_number(number_of(*m, "low"));
            chart_data["high"] = plot_number(number_of(*m, "high"));
            failed = !flag_of(*m, "inside");
        }
        page << page.chart("stream", std::move(chart_data), failed);
    }
    page << "</div>\n";
}

// One chart per measurement of a board test: its value at each attempt against its limits.
void board_charts(HtmlPage &page, const json &item) {
    const json &ms = object_of(item, "measurements");
    const json &attempts = array_of(ms, "attempts");
    const json &reported = array_of(ms, "reported");
    if (attempts.empty() && reported.empty()) return;
    // The names and limits of the reported reading, else of the first attempt.
    const json &names = !reported.empty() ? reported : array_of(attempts.front(), "measurements");
    for (const json &m : names) {
        if (!m.is_object()) continue;
        std::string name = text_of(m, "name");
        json labels = json::array(), values = json::array(), inside = json::array();
        std::string unplotted;
        auto add = [&](const std::string &label, const json &value) {
            labels.push_back(label);
            values.push_back(plot_number(number_of(value, "value")));
            inside.push_back(flag_of(value, "inside"));
            if (!number_of(value, "value")) unplotted += (unplotted.empty() ? "" : ", ") + label + " " + measured_text(value, "value");
        };
        for (const json &a : attempts)
            for (const json &am : array_of(a, "measurements"))
                if (am.is_object() && text_of(am, "name") == name) add("attempt " + text_of(a, "attempt"), am);
        if (labels.empty()) add("reported", m);
        std::string unit = text_of(m, "unit");
        std::string title = name + (unit.empty() ? "" : " (" + unit + ")");
        if (!unplotted.empty()) title += ": " + unplotted;
        json chart_data = {{"item", item_heading(item)}, {"title", title}, {"measurement", name}, {"unit", unit}, {"labels", labels},
                     {"values", values}, {"inside", inside},
                     {"low", plot_number(number_of(m, "low"))}, {"high", plot_number(number_of(m, "high"))},
                     {"low_missing", flag_of(m, "low_missing")}, {"high_missing", flag_of(m, "high_missing")}};
        page << page.chart("attempts", std::move(chart_data), !flag_of(m, "inside"));
    }
}

}  // namespace

BuiltPage run_page(const std::string &report_text, const std::string &source) {
    // A report nests a few levels deep; deeper is no report, and would cost memory per level.
    constexpr int kMaxDepth = 64;
    bool too_deep = false;
    json report = json::parse(
        report_text,
        [&](int depth, json::parse_event_t, json &) {
            if (depth > kMaxDepth) too_deep = true;
            return !too_deep;
        },
        false);
    if (too_deep)
        throw InputError("cannot read report '" + source + "': nested more than " + std::to_string(kMaxDepth) +
                         " levels deep, not a kivhost plan report");
    if (report.is_discarded())
        throw InputError("cannot read report '" + source + "': not JSON");
    if (!report.is_object() || !report.contains("items") || !report["items"].is_array() ||
        !report.contains("plan") || !report["plan"].is_object())
        throw InputError("cannot read report '" + source + "': not a kivhost plan report (no plan and items)");
    const json &items = report["items"];
    for (const json &item : items)
        if (!item.is_object()) throw InputError("cannot read report '" + source + "': an item is not an object");

    std::string plan_name = text_of(report["plan"], "name");
    std::string serial = text_of(object_of(report, "identity"), "serial");
    HtmlPage page("kivhost: " + plan_name + (serial.empty() ? "" : " on " + serial));
    bool passed = flag_of(report, "passed"), finished = flag_of(report, "finished");
    std::string banner = passed ? "PASS" : !finished ? "INCOMPLETE" : "FAIL";
    std::string summary = text_of(report, "summary");
    if (flag_of(report, "interrupted")) summary += " (interrupted by " + text_of(report, "signal") + ")";
    else if (!finished) summary += " (the run did not finish)";
    page << "<h1>Plan " + html_text(plan_name) + "</h1>\n<p class=\"summary\"><span class=\"banner " +
                (passed ? "pass" : finished ? "fail" : "warn") + "\">" + banner + "</span>" + html_text(summary) +
                "</p>\n";
    identity_table(page, report);
    items_table(page, items);

    bool any = false;
    for (const json &item : items) {
        if (!item.contains("stream")) continue;
        if (!any) page << "<h2>Streams</h2>\n";
        any = true;
        stream_charts(page, item);
    }
    any = false;
    for (const json &item : items) {
        if (!object_of(item, "measurements").contains("attempts")) continue;
        if (!any) page << "<h2>Board tests</h2>\n<p class=\"note\">Each value the module judged, at every "
                          "attempt, against its limits; a cross is a value outside.</p>\n<div class=\"charts\">\n";
        any = true;
        board_charts(page, item);
    }
    if (any) page << "</div>\n";
    page << "<p class=\"note\">Written by kivhost report --html from " + html_text(source) + ".</p>\n";
    return {page.html(), items.size(), page.chart_count()};
}

}  // namespace kivhost
