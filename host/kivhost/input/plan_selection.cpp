#include "input/plan_selection.h"

#include <algorithm>

#include "common/number_forms.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

const std::string *param(const TestItem &item, const std::string &key) {
    for (const auto &[k, v] : item.params)
        if (k == key) return &v;
    return nullptr;
}

// "[-0.5, 0.5]", "at least 2", "at most 3", or empty when neither limit is given.
std::string window_text(const std::string *low, const std::string *high) {
    if (low && high) return "[" + *low + ", " + *high + "]";
    if (low) return "at least " + *low;
    if (high) return "at most " + *high;
    return "";
}

std::string board_limits(const TestItem &item, const SensorKind &kind) {
    std::string text;
    for (const std::string &name : value_names(kind)) {
        LimitKeys keys = limit_keys(name);
        std::string window = window_text(param(item, keys.low), param(item, keys.high));
        if (window.empty()) continue;
        text += (text.empty() ? "" : ", ") + name + " " + window;
    }
    return text;
}

std::string number_text(double value) { return formatted("%g", value); }

std::string stream_limits(const StreamLimits &l) {
    std::vector<std::string> parts;
    if (l.min_rate_hz || l.max_rate_hz) {
        std::string low = l.min_rate_hz ? number_text(*l.min_rate_hz) : "";
        std::string high = l.max_rate_hz ? number_text(*l.max_rate_hz) : "";
        parts.push_back("rate " + window_text(l.min_rate_hz ? &low : nullptr, l.max_rate_hz ? &high : nullptr) + " Hz");
    }
    if (l.max_gap_ms) parts.push_back("gap at most " + number_text(*l.max_gap_ms) + " ms");
    for (const auto &entry : l.mean) parts.push_back(entry.first + ".mean");
    for (const auto &entry : l.sd) parts.push_back(entry.first + ".sd");
    std::string text;
    for (const std::string &p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
}

}  // namespace

bool item_selected(const TestItem &item, const std::vector<std::string> &keywords) {
    if (keywords.empty()) return true;
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](const std::string &k) { return item.name.find(k) != std::string::npos; });
}

size_t matching_items(const TestPlan &plan, const std::vector<std::string> &keywords) {
    return static_cast<size_t>(std::count_if(plan.items.begin(), plan.items.end(),
                                             [&](const TestItem &i) { return item_selected(i, keywords); }));
}

std::string keywords_text(const std::vector<std::string> &keywords) {
    std::string text;
    for (size_t i = 0; i < keywords.size(); ++i)
        text += (i == 0 ? "" : " or ") + ("'" + keywords[i] + "'");
    return text;
}

std::string item_measures(const TestItem &item) {
    if (item.is_step()) return "operator: " + item.step;
    const std::string *type = param(item, "type");
    const SensorKind *kind = type ? sensor_kind_by_type_param(*type) : nullptr;
    std::string sensor = kind ? kind->display : type ? "type " + *type : "no sensor type";
    std::string text;
    if (item.subcmd == "pcba") {
        std::string limits = kind ? board_limits(item, *kind) : "";
        text = sensor + " board test" + (limits.empty() ? "" : ": " + limits);
    } else if (item.subcmd == "kiv") {
        text = "stream of " + sensor + (item.seconds ? " for " + seconds_text(*item.seconds) : " until Ctrl-C");
        std::string limits = stream_limits(item.limits);
        if (!limits.empty()) text += ": " + limits;
    } else if (item.subcmd == "calibration") {
        text = "calibration of " + sensor;
    } else {
        text = "sub-command " + item.subcmd;
    }
    if (item.expect_fail) text += " (expected to fail)";
    return text;
}

std::vector<std::vector<std::string>> plan_listing(const TestPlan &plan) {
    std::vector<std::vector<std::string>> rows{{"#", "item", "sub-command", "measures"}};
    for (size_t i = 0; i < plan.items.size(); ++i) {
        const TestItem &item = plan.items[i];
        rows.push_back({std::to_string(i + 1), item.name, item.subcmd, item_measures(item)});
    }
    return rows;
}

}  // namespace kivhost
