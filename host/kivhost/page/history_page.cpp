// The database page, from the figures the results store draws out of the database.
#include "page/history_page.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "page/html_page.h"

namespace kivhost {

namespace {

using nlohmann::json;

std::string percent(size_t part, size_t whole) { return share_text(part, whole); }

// The buffer has room for the widest text the formats used here can give: "%.2f" of a double near
// 1e308 prints 309 digits before its point, and snprintf would cut the text at a smaller size. An
// absent value becomes "-", so callers can pass an optional result straight in.
std::string figure(std::optional<double> v, const char *format = "%.6g") {
    if (!v) return "-";
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, format, *v);
    return buffer;
}

// The text is escaped here and in cell() below, so callers pass plain text; markup handed in would
// show up as literal tags. Cells that hold a link or a class are therefore built by hand in the
// sections.
std::string num_cell(const std::string &text) { return "<td class=\"num\">" + html_text(text) + "</td>"; }
std::string cell(const std::string &text) { return "<td>" + html_text(text) + "</td>"; }

// With nothing to divide by, the result is null and not 0, so that a chart can tell "no units"
// from "none passed". 3 of 4 gives 75.0, a percentage and not a fraction.
json share_or_null(size_t part, size_t whole) {
    return whole ? json(100.0 * static_cast<double>(part) / static_cast<double>(whole)) : json(nullptr);
}

// "2027-01-01T06:12:03.123Z" as "2027-01-01 06:12".
std::string minute(const std::string &db_time) {
    // Cutting at 16 characters drops the seconds and the zone. An empty time stays empty, since
    // substr(0, 16) accepts a shorter string, and the length check keeps the write to index 10
    // (the 'T') inside the text.
    std::string t = db_time.substr(0, 16);
    if (t.size() > 10) t[10] = ' ';
    return t;
}

void unit_yield_section(HtmlPage &page, const UnitYield &y) {
    // Here and in the other sections + binds tighter than <<, so the whole row is joined into one
    // string before it is appended. Both yields divide by the same y.units: 6 first passes and 7
    // final passes among 8 units show as (6/8) and (7/8).
    page << "<h2 id=\"unit-yield\">Unit yield</h2>\n<p class=\"note\">A unit is a serial. First-pass: its first run "
            "ever passed every item; final: its last run did. The units counted are those whose first run came in "
            "the window.</p>\n<table class=\"unit-yield\">\n<tr><th>first-pass yield</th><th>final yield</th>"
            "<th>units</th><th>runs</th><th>bench runs</th></tr>\n<tr>" +
                num_cell(percent(y.first_passed, y.units) + " (" + std::to_string(y.first_passed) + "/" +
                         std::to_string(y.units) + ")") +
                num_cell(percent(y.finally_passed, y.units) + " (" + std::to_string(y.finally_passed) + "/" +
                         std::to_string(y.units) + ")") +
                num_cell(std::to_string(y.units)) + num_cell(std::to_string(y.runs)) +
                num_cell(std::to_string(y.bench_runs)) + "</tr>\n</table>\n";
    if (y.bench_runs)
        page << "<p class=\"note\">Bench runs have no serial (a plan tried at a desk, a replay): they are kept and "
                "counted here, never in the unit yield.</p>\n";
}

// The label of a bar in the Pareto chart. A reason with a measurement names it: item "imu" and
// measurement "z" give "imu: z outside its limits". Without one the item's message stands in.
std::string reason_text(const FailureReason &r) {
    return r.item + ": " + (r.measurement.empty() ? r.message : r.measurement + " outside its limits");
}

// The ranking may hold fewer reasons than were found, while ranking.total counts the failed item
// runs of them all. Shares are taken of that total, so they stay right when the list is cut.
void reasons_section(HtmlPage &page, const FailureRanking &ranking) {
    page << "<h2 id=\"failures\">Failure reasons</h2>\n";
    if (ranking.reasons.empty()) {
        page << "<p class=\"note\">No item failed in these runs.</p>\n";
        return;
    }
    page << "<p class=\"note\">Each failed item run counted once: the first of its values outside its limits "
            "(a board test's axis, a stream's figure), else its message. The line is the running share.</p>\n";
    json labels = json::array(), counts = json::array(), cumulative = json::array();
    std::string rows;
    // One pass fills the chart's three arrays and the table's rows, which keeps bar, line and row
    // k on the same reason. With counts 5 and 3 of a total of 10, the cumulative values are 50 and
    // 80; the line stops short of 100 because 2 runs belong to reasons not listed.
    size_t running = 0;
    for (size_t k = 0; k < ranking.reasons.size(); ++k) {
        const FailureReason &r = ranking.reasons[k];
        running += r.count;
        labels.push_back(reason_text(r));
        counts.push_back(r.count);
        cumulative.push_back(share_or_null(running, ranking.total));
        rows += "<tr>" + num_cell(std::to_string(k + 1)) + cell(r.plan) + cell(r.item) +
                cell(r.measurement.empty() ? r.message : r.measurement) + num_cell(std::to_string(r.count)) +
                num_cell(percent(r.count, ranking.total)) + num_cell(percent(running, ranking.total)) + "</tr>\n";
    }
    page << "<div class=\"charts wide\">\n" +
                page.chart("pareto", {{"title", "failure reasons, " + std::to_string(ranking.total) + " failed item runs"},
                                      {"labels", labels}, {"counts", counts}, {"cumulative", cumulative}}) +
                "</div>\n<table class=\"reasons\">\n<tr><th>#</th><th>plan</th><th>item</th><th>measurement or "
                "message</th><th>count</th><th>share</th><th>cumulative</th></tr>\n" + rows + "</table>\n";
    // After the loop, running is the sum of the listed counts. The comparison comes before the
    // subtraction because both are unsigned: a negative difference would wrap to a huge number.
    size_t shown = running;
    if (shown < ranking.total)
        page << "<p class=\"note\">" + std::to_string(ranking.total - shown) +
                    " failed item runs of rarer reasons are not listed.</p>\n";
}

// Rows keep the order in which failing.units arrives; nothing is sorted here. Each serial links to
// the id that unit_histories_section gives the unit's section, so both must build it with
// unit_anchor().
void failing_units_section(HtmlPage &page, const FailingUnits &failing) {
    page << "<h2 id=\"failing-units\">Failing units</h2>\n";
    if (failing.units.empty()) {
        page << "<p class=\"note\">No unit failed in these runs.</p>\n";
        return;
    }
    page << "<p class=\"note\">Units with a run that did not pass, latest failure first; each serial links to the "
            "unit's runs below (<code>kivhost history SERIAL</code> lists them all, on every station).</p>\n"
            "<table class=\"failing\">\n<tr><th>serial</th><th>last failure (UTC)</th><th>station</th>"
            "<th>why</th><th>failed runs</th><th>now</th></tr>\n";
    for (const FailingUnit &u : failing.units) {
        const RunBrief &f = u.last_failure;
        // The std::string around "<tr" is needed: what follows is a plain character pointer, and
        // two of those cannot be added. The row is red by the unit's present state, not by its
        // failure, so a unit that failed and passes now is listed without the mark. When the last
        // failure has no text of its own, its outcome is shown.
        page << std::string("<tr") + (u.now_passes ? "" : " class=\"bad\"") + "><td><a class=\"unit\" href=\"#" +
                    unit_anchor(u.serial) + "\">" + html_text(u.serial) + "</a></td>" + cell(minute(f.started_at)) +
                    cell(f.station.empty() ? "-" : f.station) + cell(f.failure.empty() ? f.outcome : f.failure) +
                    num_cell(std::to_string(u.failed_runs)) +
                    "<td class=\"" + verdict_class(u.now_passes ? "PASS" : "FAIL") + "\">" +
                    (u.now_passes ? "passes" : "fails") + "</td></tr>\n";
    }
    page << "</table>\n";
    if (failing.total > failing.units.size())
        page << "<p class=\"note\">" + std::to_string(failing.total - failing.units.size()) +
                    " more failing units are not listed (the latest " + std::to_string(failing.units.size()) +
                    " are).</p>\n";
}

// Right after the failing units: an alarm is a run of them on one item at one station, the line's
// own failure, and says which of them one cause stopped and who let the station go on.
void alarms_section(HtmlPage &page, const FailingUnits &failing, const LineAlarms &alarms) {
    // The failing units are passed in along with the alarms only to decide which serials can be
    // links: a unit outside that list has no section on this page to jump to.
    page << "<h2 id=\"alarms\">Line alarms</h2>\n";
    if (alarms.alarms.empty()) {
        page << "<p class=\"note\">No station raised an alarm in this window.</p>\n";
        return;
    }
    page << "<p class=\"note\">A station raises an alarm when one item fails unit after unit; it takes the next "
            "unit once a supervisor clears it (a badge scanned or a name typed). Newest first; an alarm not cleared "
            "stopped its station.</p>\n<table class=\"alarms\">\n<tr><th>raised (UTC)</th><th>station</th>"
            "<th>item</th><th>units</th><th>cleared by</th><th>cleared (UTC)</th></tr>\n";
    // A set, since each serial of each alarm is looked up in it.
    std::set<std::string> listed;
    for (const FailingUnit &u : failing.units) listed.insert(u.serial);
    for (const UnitAlarm &a : alarms.alarms) {
        // Each unit links to its runs below when the page lists them.
        std::string units;
        // Splits the serials at their commas. For "A1,A2" (size 5), from goes 0, 3, 6: the first
        // piece ends at the comma at 2, the second at the end of the text, where std::min turns
        // "not found" into the size. Stepping past to then gives 6, which ends the loop. An empty
        // text takes one turn and gives one empty serial.
        for (size_t from = 0; from <= a.units.size();) {
            size_t to = std::min(a.units.find(',', from), a.units.size());
            std::string serial = a.units.substr(from, to - from);
            if (!units.empty()) units += ", ";
            // The serial is escaped in both branches, as units is put into the row as markup and
            // does not pass through cell().
            units += listed.count(serial) ? "<a class=\"unit\" href=\"#" + unit_anchor(serial) + "\">" + html_text(serial) + "</a>"
                                          : html_text(serial);
            from = to + 1;
        }
        // The time decides, not the name: an alarm with a clearing time and no name counts as
        // cleared and shows "-" for who did it.
        bool cleared = !a.cleared_at.empty();
        // A cleared alarm fills the last two columns with two cells, an open one with a single
        // cell of colspan 2, so the row keeps the width of its heading either way.
        page << std::string("<tr") + (cleared ? "" : " class=\"bad\"") + ">" + cell(minute(a.raised_at)) +
                    cell(a.station.empty() ? "-" : a.station) + cell(a.item) + "<td class=\"units\">" + units + "</td>" +
                    (cleared ? cell(a.cleared_by.empty() ? "-" : a.cleared_by) + cell(minute(a.cleared_at))
                             : "<td class=\"verdict " + verdict_class("FAIL") + "\" colspan=\"2\">not cleared</td>") +
                    "</tr>\n";
    }
    page << "</table>\n";
    if (alarms.total > alarms.alarms.size())
        page << "<p class=\"note\">" + std::to_string(alarms.total - alarms.alarms.size()) +
                    " older alarms are not listed (the latest " + std::to_string(alarms.alarms.size()) + " are).</p>\n";
}

// Expects one cell for a station and hour. The cells are summed two ways, by station and by hour,
// for the two tables; the chart draws the stations from the cells themselves and the whole line
// from the sums by hour.
void trend_section(HtmlPage &page, const std::vector<YieldCell> &cells) {
    page << "<h2 id=\"trend\">Yield per station and hour</h2>\n";
    if (cells.empty()) {
        page << "<p class=\"note\">No unit's run in these runs.</p>\n";
        return;
    }
    page << "<p class=\"note\">A unit counts at the station and hour (UTC) of its first run; runs at their own. "
            "The chart is the first-pass yield per hour, a line per station and one of them all.</p>\n";
    // The set drops repeated hours and sorts them as text, which for "2027-01-01T06" is also the
    // order in time. An hour is on the axis when at least one station has a cell for it; hours
    // without any are not filled in.
    std::set<std::string> hour_set;
    std::map<std::string, YieldCell> stations, hours;
    for (const YieldCell &c : cells) {
        hour_set.insert(c.hour);
        // Adds the cell to its station's sum and to its hour's sum. Counts are added and the yield
        // is taken afterwards, so large stations weigh more: 3 of 4 units at one station and 2 of
        // 2 at another give 5 of 6, 83.3 %, where averaging the two percentages would give 87.5 %.
        // The sum's own station and hour stay unset; the map's key tells them.
        for (auto [into, key] : {std::pair{&stations, c.station}, std::pair{&hours, c.hour}}) {
            YieldCell &sum = (*into)[key];
            sum.units += c.units;
            sum.first_passed += c.first_passed;
            sum.runs += c.runs;
            sum.runs_passed += c.runs_passed;
        }
    }
    std::vector<std::string> hour_list(hour_set.begin(), hour_set.end());
    json series = json::array();
    // Adds one line to the chart. It pushes a value for each entry of hour_list, in that order,
    // because the values carry no hour of their own and are matched to the labels by position. The
    // units go along with the yields, hour by hour.
    auto line_of = [&](const std::string &name, auto pick) {
        json yields = json::array(), units = json::array();
        for (const std::string &h : hour_list) {
            YieldCell c = pick(h);
            yields.push_back(share_or_null(c.first_passed, c.units));
            units.push_back(c.units);
        }
        series.push_back({{"name", name}, {"yields", yields}, {"units", units}});
    };
    for (const auto &entry : stations) {
        const std::string &station = entry.first;  // a name, not a binding: lambdas capture it in C++17
        line_of(station.empty() ? "(no station)" : station, [&](const std::string &h) {
            // The first cell that matches is taken, hence the need for one cell per station and
            // hour.
            for (const YieldCell &c : cells)
                if (c.station == station && c.hour == h) return c;
            // A station idle in an hour gets a cell without units, which share_or_null turns into
            // null: a missing point, not a yield of 0 %.
            return YieldCell{};
        });
    }
    // With one station this line would repeat that station's. hours[h] adds no entry here, because
    // hour_list and the keys of hours come from the same cells.
    if (stations.size() > 1) line_of("all stations", [&](const std::string &h) { return hours[h]; });
    json labels = json::array();
    // Turns "2027-01-01T06" into "2027-01-01 06:00". The std::min matters for a shorter text:
    // substr throws when its start lies beyond the end, and returns an empty string when it lies
    // exactly at it.
    for (const std::string &h : hour_list) labels.push_back(h.substr(0, 10) + " " + h.substr(std::min<size_t>(11, h.size())) + ":00");
    page << "<div class=\"charts wide\">\n" +
                page.chart("trend", {{"title", "first-pass yield per hour (%)"}, {"labels", labels}, {"series", series}}) +
                "</div>\n";
    // Writes the table of either map. The flag says that the keys are hours, which are reshaped
    // like the chart's labels; otherwise they are station names. A row is red as soon as one of
    // its units missed its first pass.
    auto table = [&](const char *cls, const char *head, const std::map<std::string, YieldCell> &rows, bool hour) {
        page << std::string("<table class=\"") + cls + "\">\n<tr><th>" + head +
                    "</th><th>units first tested</th><th>first-pass yield</th><th>runs</th><th>runs passed</th></tr>\n";
        for (const auto &[key, c] : rows) {
            std::string name = key.empty() ? "(no station)" : hour ? key.substr(0, 10) + " " + key.substr(11) + ":00" : key;
            page << std::string("<tr") + (c.first_passed < c.units ? " class=\"bad\"" : "") + ">" + cell(name) +
                        num_cell(std::to_string(c.units)) + num_cell(percent(c.first_passed, c.units)) +
                        num_cell(std::to_string(c.runs)) + num_cell(percent(c.runs_passed, c.runs)) + "</tr>\n";
        }
        page << "</table>\n";
    };
    table("per-station", "station", stations, false);
    table("per-hour", "hour (UTC)", hours, true);
}

void yields_table(HtmlPage &page, const std::vector<ItemYield> &yields) {
    page << "<h2 id=\"items\">Yield per item</h2>\n<p class=\"note\">First-pass yield: units whose first run of the "
            "item passed; final yield: units whose last run passed. Interrupted runs do not count.</p>\n"
            "<table class=\"items\">\n<tr><th>plan</th><th>item</th><th>runs</th><th>units</th>"
            "<th>first-pass yield</th><th>final yield</th><th>left out</th></tr>\n";
    for (const ItemYield &y : yields) {
        // Judged by the first pass alone: an item where 9 of 10 units passed at first and all 10
        // in the end is still marked.
        bool bad = y.first_passed < y.units;
        page << std::string("<tr") + (bad ? " class=\"bad\"" : "") + "><td>" + html_text(y.plan) + "</td><td>" +
                    html_text(y.item) + "</td>" + num_cell(std::to_string(y.runs)) + num_cell(std::to_string(y.units)) +
                    num_cell(percent(y.first_passed, y.units)) + num_cell(percent(y.last_passed, y.units)) +
                    num_cell(std::to_string(y.left_out)) + "</tr>\n";
    }
    page << "</table>\n";
}

// Draws one series from bins already counted. The histogram must have at least one bin when the
// series has values, since the bin width is divided by their number.
void histogram_chart(HtmlPage &page, const MeasurementSeries &s, const Histogram &h) {
    const Spread &sp = s.spread;
    std::string name = s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
    // The figures join the title as far as the data supports them: a mean needs one value, a
    // standard deviation and Cpk need two.
    std::string facts = "n = " + std::to_string(sp.count);
    if (sp.count) facts += ", mean " + figure(sp.mean);
    if (sp.count >= 2) facts += ", sd " + figure(sp.sd()) + ", Cpk " + figure(cpk(sp.mean, sp.sd(), s.limits), "%.2f");
    if (s.non_finite) facts += ", " + std::to_string(s.non_finite) + " not finite or not measured";
    if (s.outside) facts += ", " + std::to_string(s.outside) + " outside";
    if (s.limits_changed) facts += "; limits changed, the latest shown";
    // Without values there is nothing to bin, so the facts become a line of text and the chart is
    // not counted. Leaving here also keeps the width below from being worked out on an empty
    // histogram.
    if (sp.count == 0) {
        page << "<p class=\"note\">" + html_text(s.plan + ": " + s.item + ": " + name + ": " + facts) + "</p>\n";
        return;
    }
    json bins = json::array();
    // Each end is divided before the subtraction so that a huge range does not overflow: from
    // -1e308 to 1e308 the difference is infinite as a double, but with 20 bins this gives 1e307.
    // For 0 to 10 and 20 bins it is 0.5, and the first bin is [0, 0.5, count].
    double width = h.to / static_cast<double>(h.counts.size()) - h.from / static_cast<double>(h.counts.size());
    for (size_t k = 0; k < h.counts.size(); ++k)
        bins.push_back({h.from + static_cast<double>(k) * width, h.from + static_cast<double>(k + 1) * width, h.counts[k]});
    // A limit far outside the data is told, not drawn: drawn, it would squeeze the data into a
    // sliver of the axis.
    json low = plot_number(s.limits.low), high = plot_number(s.limits.high);
    std::vector<std::string> far;
    double axis_from = h.axis_from, axis_to = h.axis_to;
    bool any_far = false;
    // Handles both limits alike. shown points at the JSON value to be drawn, so the assignment of
    // nullptr further down blanks that limit in the chart, not the pointer, and its sentence goes
    // to the far list. A limit that is unset or not finite is passed over; plot_number has already
    // made it null.
    for (auto [which, limit, shown] : {std::tuple{"low", s.limits.low, &low}, std::tuple{"high", s.limits.high, &high}}) {
        if (!limit || !std::isfinite(*limit)) continue;
        if (auto told = far_limit(which, *limit, sp, h)) {
            far.push_back(*told);
            *shown = nullptr;
            any_far = true;
        }
    }
    // The histogram's own axis was laid out before any limit was dropped, so it is worked out
    // again. With bins from 0 to 10 of width 0.5, a low limit of -2 and a high limit of 500, the
    // high one is told and the axis runs from -2.5 to 10.5. When both limits are drawn, the
    // histogram's axis is kept.
    if (any_far) {
        // The axis: the bins and the limits drawn, a bin's width beyond.
        axis_from = h.from - width;
        axis_to = h.to + width;
        for (const json *l : {&low, &high})
            if (l->is_number()) {
                axis_from = std::min(axis_from, l->get<double>() - width);
                axis_to = std::max(axis_to, l->get<double>() + width);
            }
    }
    json chart_data = {{"item", s.plan + ": " + s.item}, {"title", name + ": " + facts}, {"unit", s.unit},
                       {"bins", std::move(bins)}, {"from", axis_from}, {"to", axis_to},
                       {"low", low}, {"high", high}, {"low_missing", false}, {"high_missing", false},
                       {"far", far}};
    page << page.chart("histogram", std::move(chart_data), s.outside > 0);
}

// Writes the sections that the serials above link to. histories runs parallel to failing.units,
// entry k of one belonging to entry k of the other, so neither may be sorted or filtered alone.
void unit_histories_section(HtmlPage &page, const FailingUnits &failing, const std::vector<UnitHistory> &histories) {
    if (failing.units.empty()) return;
    page << "<h2 id=\"unit-histories\">Runs of the failing units</h2>\n";
    // Stops at the shorter of the two lists, which keeps both indexes in range.
    for (size_t k = 0; k < failing.units.size() && k < histories.size(); ++k) {
        const std::string &serial = failing.units[k].serial;
        const UnitHistory &h = histories[k];
        page << "<section class=\"unit\" id=\"" + unit_anchor(serial) + "\">\n<h3>" + html_text(serial) + "</h3>\n" +
                    "<p class=\"note\">" + std::to_string(h.total) + (h.total == 1 ? " run" : " runs") +
                    ", newest first, on every station" +
                    (h.total > h.runs.size() ? " (the newest " + std::to_string(h.runs.size()) + " shown)" : "") +
                    "; <code>kivhost history " + html_text(serial) + "</code> lists them all.</p>\n"
                    "<table class=\"unit-runs\">\n<tr><th>time (UTC)</th><th>station</th><th>line</th><th>plan</th>"
                    "<th>verdict</th><th>failed</th><th>report</th></tr>\n";
        for (const UnitRun &r : h.runs) {
            std::string failed;
            // Joins the failed items of the run with "; ", each with its message, or with its
            // verdict when it left none. A run without failed items leaves the cell empty.
            for (const FailedItem &f : r.failed)
                failed += (failed.empty() ? "" : "; ") + f.item + ": " + (f.message.empty() ? f.verdict : f.message);
            page << "<tr>" + cell(minute(r.run.started_at)) + cell(r.run.station.empty() ? "-" : r.run.station) +
                        cell(r.run.line.empty() ? "-" : r.run.line) + cell(r.run.plan) + "<td class=\"verdict " +
                        verdict_class(r.run.outcome) + "\">" + html_text(r.run.outcome) + "</td>" + cell(failed) +
                        cell(r.report_path.empty() ? "-" : r.report_path) + "</tr>\n";
        }
        page << "</table>\n</section>\n";
    }
}

}  // namespace

std::string unit_anchor(const std::string &serial) {
    std::string id = "unit-";
    // The bytes are read as unsigned char because isalnum is undefined for negative values, and
    // because a negative one would print as eight hex digits. A '.' in the serial is escaped too,
    // so a dot in the id always opens an escape: "A/7" gives "unit-A.2F7", while "A.2F7" gives
    // "unit-A.2E2F7".
    for (unsigned char c : serial) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            id += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, ".%02X", c);
            id += hex;
        }
    }
    return id;
}

std::optional<std::string> far_limit(const char *which, double limit, const Spread &spread, const Histogram &h) {
    double span = h.to - h.from;
    // Written as !(span > 0) so that NaN is caught along with zero and negative spans. Without a
    // usable span there is no measure of "far", and the limit is drawn.
    if (!(span > 0) || !std::isfinite(span)) return std::nullopt;
    // One span of room is allowed on each side, ends included: bins from 0 to 10 keep a limit
    // between -10 and 20 on the chart.
    if (limit >= h.from - span && limit <= h.to + span) return std::nullopt;
    char text[200];
    double sd = spread.sd();
    bool above = limit > spread.mean;
    // The distance is given in standard deviations only when there is one to divide by. With mean
    // 5, sd 1.2 and a high limit of 50 the text is "high limit 50 lies 37.5 sd above the mean".
    if (spread.count >= 2 && sd > 0)
        std::snprintf(text, sizeof text, "%s limit %.6g lies %.1f sd %s the mean", which, limit,
                      std::fabs(limit - spread.mean) / sd, above ? "above" : "below");
    else
        std::snprintf(text, sizeof text, "%s limit %.6g lies far %s the values, which do not vary", which, limit,
                      above ? "above" : "below");
    return std::string(text);
}

BuiltPage history_page(const LineFigures &line, const std::string &source) {
    const std::vector<ItemYield> &yields = line.history.yields;
    const std::vector<MeasurementSeries> &series = line.history.series;
    HtmlPage page("kivhost: results of " + source);
    page << "<h1>Results</h1>\n<p class=\"summary\">" + html_text(source) + "</p>\n";
    // Without any item yield the page ends here, whatever the other figures hold, and reports no
    // items and no charts.
    if (yields.empty()) {
        page << "<p class=\"note\">No runs to show.</p>\n";
        return {page.html(), 0, 0};
    }
    unit_yield_section(page, line.units);
    reasons_section(page, line.reasons);
    failing_units_section(page, line.failing);
    alarms_section(page, line.failing, line.alarms);
    trend_section(page, line.cells);
    yields_table(page, yields);
    if (!series.empty()) {
        page << "<h2 id=\"measurements\">Measurements</h2>\n<p class=\"note\">The value each item reported in every "
                "run that ran to its end, as a histogram over the values; the dashed lines are the latest limits, "
                "and a limit far outside the values is told in the chart's title instead.</p>\n<div class=\"charts\">\n";
        for (const MeasurementSeries &s : series) histogram_chart(page, s, s.histogram);
        page << "</div>\n";
    }
    unit_histories_section(page, line.failing, line.histories);
    page << "<p class=\"note\">Written by kivhost report --html.</p>\n";
    // The chart count is read last because each section above may have added charts to the page.
    return {page.html(), yields.size(), page.chart_count()};
}

}  // namespace kivhost
