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

std::string percent(size_t part, size_t whole) {
    if (whole == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buffer;
}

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
    if (sp.count >= 2) facts += ", sd " + figure(sp.sd()) + ", Cpk " + figure(cpk(sp.mean, sp.sd(), s.limits));
    if (s.non_finite) facts += ", " + std::to_string(s.non_finite) + " not finite or not measured";
    if (s.outside) facts += ", " + std::to_string(s.outside) + " outside";
    if (s.limits_changed) facts += "; limits changed, the latest shown";
    if (sp.count == 0) {
        page << "<p class=\"note\">" + html_text(s.plan + ": " + s.item + ": " + name + ": " + facts) + "</p>\n";
        return;
    }
    json bins = json::array();
    double width = h.to / static_cast<double>(h.counts.size()) - h.from / static_cast<double>(h.counts.size());
    for (size_t k = 0; k < h.counts.size(); ++k)
        bins.push_back({h.from + static_cast<double>(k) * width, h.from + static_cast<double>(k + 1) * width, h.counts[k]});
    json chart_data = {{"item", s.plan + ": " + s.item}, {"title", name + ": " + facts}, {"unit", s.unit},
                 {"bins", std::move(bins)}, {"from", h.axis_from}, {"to", h.axis_to},
                 {"low", plot_number(s.limits.low)}, {"high", plot_number(s.limits.high)},
                 {"low_missing", false}, {"high_missing", false}};
    page << page.chart("histogram", std::move(chart_data), s.outside > 0);
}

}  // namespace

namespace {

// 1, 2 or 5 times a power of ten: the least such step that cuts `span` into at most `parts`.
double round_step(double span, size_t parts) {
    double raw = span / static_cast<double>(std::max<size_t>(parts, 1));
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw) return m * power;
    return 10 * power;
}

double clamped(double v) { return std::max(-DBL_MAX, std::min(DBL_MAX, v)); }

// `v` rounded down (or up) to a multiple of `step`.
double round_down(double v, double step) { return clamped(std::floor(v / step) * step); }
double round_up(double v, double step) { return clamped(std::ceil(v / step) * step); }

}  // namespace

Histogram histogram_over(double lo, double hi, const Limits &limits, size_t bins) {
    Histogram h;
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
        // No value yet: the limits' range, else around 0.
        lo = HUGE_VAL, hi = -HUGE_VAL;
        for (const auto &limit : {limits.low, limits.high}) {
            if (!limit || !std::isfinite(*limit)) continue;
            lo = std::min(lo, *limit);
            hi = std::max(hi, *limit);
        }
        if (lo > hi) lo = hi = 0;
    }
    // Halves, so that no difference of two finite numbers overflows.
    double half = hi / 2 - lo / 2;
    if (!(half > 0)) {
        // One value only: a few bins around it.
        double pad = std::max(std::fabs(lo) * 0.05, 0.5);
        lo = clamped(lo - pad), hi = clamped(hi + pad);
        half = hi / 2 - lo / 2;
    }
    double step = round_step(half, bins) * 2;
    if (!std::isfinite(step)) step = DBL_MAX;
    h.from = round_down(lo, step);
    h.to = round_up(hi, step);
    if (!(h.to > h.from)) h.to = clamped(h.from + step);
    double n = std::round((h.to / 2 - h.from / 2) / (step / 2));
    h.counts.assign(static_cast<size_t>(std::max(1.0, std::min(n, 4.0 * static_cast<double>(bins)))), 0);

    // The axis: the bins and every limit, each limit inside its ends, the ends round.
    double axis_lo = h.from, axis_hi = h.to;
    for (const auto &limit : {limits.low, limits.high}) {
        if (!limit || !std::isfinite(*limit)) continue;
        axis_lo = std::min(axis_lo, *limit);
        axis_hi = std::max(axis_hi, *limit);
    }
    double axis_step = round_step(axis_hi / 2 - axis_lo / 2, 5) * 2;
    if (!std::isfinite(axis_step)) axis_step = DBL_MAX;
    h.axis_from = std::min(h.from, round_down(axis_lo, axis_step));
    h.axis_to = std::max(h.to, round_up(axis_hi, axis_step));
    for (const auto &limit : {limits.low, limits.high}) {
        if (!limit || !std::isfinite(*limit)) continue;
        if (*limit <= h.axis_from) h.axis_from = clamped(h.axis_from - axis_step);
        if (*limit >= h.axis_to) h.axis_to = clamped(h.axis_to + axis_step);
    }
    return h;
}

void Histogram::add(double v) {
    if (!std::isfinite(v) || counts.empty()) return;
    double span = to / 2 - from / 2;
    size_t n = counts.size();
    double at = (v / 2 - from / 2) / span * static_cast<double>(n);
    counts[std::min(n - 1, static_cast<size_t>(std::max(at, 0.0)))]++;
}

BuiltPage history_page(const std::vector<ItemYield> &yields, const std::vector<MeasurementSeries> &series,
                       const std::vector<Histogram> &histograms, const std::string &source) {
    HtmlPage page("kivhost: results of " + source);
    page << "<h1>Results</h1>\n<p class=\"summary\">" + html_text(source) + "</p>\n";
    if (yields.empty()) {
        page << "<p class=\"note\">No runs to show.</p>\n";
        return {page.html(), 0, 0};
    }
    yields_table(page, yields);
    if (!series.empty()) {
        page << "<h2>Measurements</h2>\n<p class=\"note\">The value each item reported in every run that ran "
                "to its end, as a histogram; the dashed lines are the latest limits.</p>\n<div class=\"charts\">\n";
        for (size_t k = 0; k < series.size(); ++k) histogram_chart(page, series[k], histograms.at(k));
        page << "</div>\n";
    }
    page << "<p class=\"note\">Written by kivhost report --html.</p>\n";
    return {page.html(), yields.size(), page.chart_count()};
}

}  // namespace kivhost
