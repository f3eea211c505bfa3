// The line's live page and its state as JSON.
#include "page/line_page.h"

#include <nlohmann/json.hpp>

#include <vector>


namespace kivhost {

// The extern is required: a const array at namespace scope is otherwise private to its source
// file. For the same reason the declarations stand outside the unnamed namespace below. Their
// sizes are not known here, so they can be read as null-terminated text but not measured with
// sizeof.
extern const char kChartJs[], kPageStyle[], kLineScript[], kLineStyle[];

namespace {

// The page holds no data: its script asks for the state and puts each text in with
// textContent. Scripts and styles are files of their own, so the page's policy can forbid
// any inline one.
const char kLineHtml[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="kivhost">
<title>The line, live</title>
<link rel="stylesheet" href="style.css">
<script src="chart.js" defer></script>
<script src="line.js" defer></script>
</head>
<body>
<h1>The line, live</h1>
<p class="status" id="status">waiting for the line's state</p>
<p class="note">results database <span id="database"></span></p>
<p class="line-yield" id="line-yield"></p>
<h2>Stations</h2>
<div class="stations" id="stations"></div>
<h2>Failures in the last hour</h2>
<div class="failures-chart" id="failures-chart"></div>
<table id="failures"></table>
<h2>Alarms</h2>
<table id="alarms"></table>
</body>
</html>
)html";

// The list is built on the first call and not changed afterwards, which lets line_page_file hand
// out pointers into it that stay valid for the rest of the program. Both styles are served as one
// sheet, the line's rules last, so that they win over equally specific ones of the shared style.
const std::vector<PageFile> &files() {
    static const std::vector<PageFile> all = {
        {"/", "text/html; charset=utf-8", kLineHtml},
        {"/style.css", "text/css; charset=utf-8", std::string(kPageStyle) + kLineStyle},
        {"/line.js", "text/javascript; charset=utf-8", kLineScript},
        {"/chart.js", "text/javascript; charset=utf-8", kChartJs},
    };
    return all;
}

nlohmann::json yield_json(const FirstPass &f) { return {{"units", f.units}, {"passed", f.passed}}; }

}  // namespace

// The match is exact, by content: "/" finds the page, while "/index.html" or a path with a query
// string finds nothing.
const PageFile *line_page_file(const std::string &path) {
    for (const PageFile &f : files())
        if (path == f.path) return &f;
    return nullptr;
}

// Copies the view into JSON without reordering it. The arrays start as json::array() so that an
// empty one is written as [] and not as null.
std::string line_state_json(const LineView &view, uint64_t generation, const std::string &database,
                            const std::string &follows, const std::string &error) {
    using nlohmann::json;
    json stations = json::array(), alarms = json::array(), failures = json::array();
    for (const StationView &s : view.stations) {
        const StationState &st = s.state;
        json latest = json::array();
        for (const UnitSeen &u : s.latest)
            latest.push_back({{"serial", u.serial}, {"outcome", u.outcome}, {"started_at", u.started_at},
                              {"ended_at", u.ended_at}});
        stations.push_back({{"station", st.station}, {"line", st.line}, {"state", st.state}, {"serial", st.serial},
                            {"operator", st.operator_name}, {"item", st.item}, {"item_index", st.item_index},
                            {"items", st.items}, {"unit_started_at", st.unit_started_at},
                            {"item_started_at", st.item_started_at}, {"verdict", st.verdict}, {"alarm", st.alarm},
                            {"updated_at", st.updated_at}, {"latest", latest}, {"hour", yield_json(s.hour)},
                            {"shift", yield_json(s.shift)}});
        // A station in alarm gets a row made from its own state only when the view keeps no
        // alarms; otherwise the loop over view.alarms supplies the rows and this one would be a
        // second row for the same alarm. The empty clearing fields mark it as still open.
        if (st.state == "alarm" && !view.alarms_kept)
            alarms.push_back({{"station", st.station}, {"text", st.alarm}, {"since", st.updated_at},
                              {"cleared_by", ""}, {"cleared_at", ""}});
    }
    // These rows have the same keys as the ones made from a station's state, so the reader need
    // not know where a row came from.
    for (const AlarmSeen &a : view.alarms)
        alarms.push_back({{"station", a.station},
                          {"text", "'" + a.item + "' failed on units " + a.units},
                          {"since", a.raised_at},
                          {"cleared_by", a.cleared_by},
                          {"cleared_at", a.cleared_at}});
    for (const FailureCount &f : view.failures)
        failures.push_back({{"item", f.item}, {"count", f.count}, {"example", f.example}});
    // error travels beside the state and does not replace it, so the last view read can still be
    // shown. The dump below is compact, on one line, and leaves non-ASCII text as UTF-8.
    json state = {{"generation", generation},
                  {"now", view.now},
                  {"database", database},
                  {"follows", follows},
                  {"error", error},
                  {"hour_since", view.hour_since},
                  {"shift_since", view.shift_since},
                  {"failures_since", view.failures_since},
                  {"stations", stations},
                  {"line", {{"units", view.units}, {"first_passed", view.first_passed}, {"finally_passed", view.finally_passed}}},
                  {"failures", failures},
                  {"alarms", alarms}};
    // Bytes that are not UTF-8 (a serial scanned as Latin-1, say) are replaced, not refused.
    return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kivhost
