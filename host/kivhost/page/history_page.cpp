// The history page, from the figures results_stats draws out of the database.
#include "page/history_page.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "page/html_page.h"

namespace kivhost {

namespace {

using nlohmann::json;

// Shows "-" when the whole is zero, which also avoids the division; 19 of 20 gives "95.0 %".
std::string percent(size_t part, size_t whole) {
    if (whole == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buffer;
}

// Six significant digits, so 9.812345678 shows as "9.81235"; an absent value shows as "-".
std::string figure(std::optional<double> v) {
    if (!v) return "-";
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.6g", *v);
    return buffer;
}

std::string num_cell(const std::string &text) { return "<td class=\"num\">" + html_text(text) + "</td>"; }

void yields_table(HtmlPage &page, const std::vector<ItemYield> &yields) {
    page << "<h2>Yield per item</h2>\n<p class=\"note\">First-pass yield: units whose first run of the item "
            "passed; final yield: units whose last run passed. Interrupted runs do not count.</p>\n"
            "<table class=\"items\">\n<tr><th>plan</th><th>item</th><th>runs</th><th>units</th>"
            "<th>first-pass yield</th><th>final yield</th><th>left out</th></tr>\n";
    for (const ItemYield &y : yields) {
        // One unit that failed its first run is enough to mark the row, even if it passed later:
        // 19 first passes and 20 last passes of 20 units show a final yield of 100.0 % in a row
        // marked bad.
        bool bad = y.first_passed < y.units;
        page << std::string("<tr") + (bad ? " class=\"bad\"" : "") + "><td>" + html_text(y.plan) + "</td><td>" +
                    html_text(y.item) + "</td>" + num_cell(std::to_string(y.runs)) + num_cell(std::to_string(y.units)) +
                    num_cell(percent(y.first_passed, y.units)) + num_cell(percent(y.last_passed, y.units)) +
                    num_cell(std::to_string(y.left_out)) + "</tr>\n";
    }
    page << "</table>\n";
}

void histogram_chart(HtmlPage &page, const MeasurementSeries &s, const Histogram &h) {
    const Spread &sp = s.spread;
    std::string name = s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
    std::string facts = "n = " + std::to_string(sp.count);
    if (sp.count) facts += ", mean " + figure(sp.mean);
    // Spread and Cpk need at least two values; with a single one the text stops at the mean.
    if (sp.count >= 2) facts += ", sd " + figure(sp.sd()) + ", Cpk " + figure(cpk(sp.mean, sp.sd(), s.limits));
    if (s.non_finite) facts += ", " + std::to_string(s.non_finite) + " not finite or not measured";
    if (s.outside) facts += ", " + std::to_string(s.outside) + " outside";
    if (s.limits_changed) facts += "; limits changed, the latest shown";
    // With no value counted there is nothing to draw, so the series gets a line of text instead of
    // a chart. Returning here also keeps it out of the page's chart count.
    if (sp.count == 0) {
        page << "<p class=\"note\">" + html_text(s.plan + ": " + s.item + ": " + name + ": " + facts) + "</p>\n";
        return;
    }
    json bins = json::array();
    // Each end is divided before the subtraction so that a very wide range cannot overflow: from
    // -1e308 to 1e308 in 10 bins gives 2e307, while to - from would already be infinite.
    double width = h.to / static_cast<double>(h.counts.size()) - h.from / static_cast<double>(h.counts.size());
    // A bin is [start, end, count]. From 0 to 10 in 5 bins the width is 2, and k = 1 covers 2 to
    // 4.
    for (size_t k = 0; k < h.counts.size(); ++k)
        bins.push_back({h.from + static_cast<double>(k) * width, h.from + static_cast<double>(k + 1) * width, h.counts[k]});
    // The axis has its own range, separate from the one the bins cover. A limit that is not set
    // becomes null through plot_number, so both missing flags stay false here.
    json chart_data = {{"item", s.plan + ": " + s.item}, {"title", name + ": " + facts}, {"unit", s.unit},
                 {"bins", std::move(bins)}, {"from", h.axis_from}, {"to", h.axis_to},
                 {"low", plot_number(s.limits.low)}, {"high", plot_number(s.limits.high)},
                 {"low_missing", false}, {"high_missing", false}};
    page << page.chart("histogram", std::move(chart_data), s.outside > 0);
}

}  // namespace

BuiltPage history_page(const History &history, const std::string &source) {
    const std::vector<ItemYield> &yields = history.yields;
    const std::vector<MeasurementSeries> &series = history.series;
    HtmlPage page("kivhost: results of " + source);
    page << "<h1>Results</h1>\n<p class=\"summary\">" + html_text(source) + "</p>\n";
    // Without yields the page ends here, and measurement series are not looked at.
    if (yields.empty()) {
        page << "<p class=\"note\">No runs to show.</p>\n";
        return {page.html(), 0, 0};
    }
    yields_table(page, yields);
    if (!series.empty()) {
        page << "<h2>Measurements</h2>\n<p class=\"note\">The value each item reported in every run that ran "
                "to its end, as a histogram; the dashed lines are the latest limits.</p>\n<div class=\"charts\">\n";
        for (size_t k = 0; k < series.size(); ++k) histogram_chart(page, series[k], series[k].histogram);
        page << "</div>\n";
    }
    page << "<p class=\"note\">Written by kivhost report --html.</p>\n";
    // The chart count can be lower than the number of series, because a series without values adds
    // only a note.
    return {page.html(), yields.size(), page.chart_count()};
}

}  // namespace kivhost
