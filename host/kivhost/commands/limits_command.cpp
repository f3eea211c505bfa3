// `kivhost limits`.
#include "commands/limits_command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>

#include "commands/command_common.h"
#include "commands/limits_plan.h"
#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/output_paths.h"
#include "common/visible_text.h"
#include "input/parameter_keys.h"
#include "input/plan_writer.h"
#include "input/test_plan.h"
#include "results/results_db.h"

namespace kivhost {

namespace {

using nlohmann::json;

// The limit key of a board test's measurement: "x" -> x_min_limit, "value" -> min_limit.
std::string limit_key(const std::string &measurement, const char *bound) {
    std::string prefix = measurement == "value" ? "" : measurement + "_";
    return prefix + bound + "_limit";
}

struct Proposal {
    const MeasurementSeries *series;
    Spread spread;
    std::optional<double> low, high, p_low, p_high;  // unset with fewer than two values
    bool zero_width = false;  // a window of zero width, not written without --force
    bool high_only = false;   // a figure whose low side does not matter (the largest gap, an sd)
};

// The largest gap has only a high limit, and an sd below a low one is no fault the stream
// rules do not already catch (a stuck sensor): of both, only the high side is proposed.
bool bounded_above_only(const MeasurementSeries &s) {
    return s.subcmd == "kiv" && (s.name == "largest_gap" ||
                                 (s.name.size() > 3 && s.name.compare(s.name.size() - 3, 3, ".sd") == 0));
}

std::string shortest(double v) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(v);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

const Proposal *usable(const Proposal &p, const std::string &item) {
    return p.series->item == item && p.low && !p.zero_width ? &p : nullptr;
}

// The item's proposals in its limits: a board test's as its limit parameters, a stream's as its
// [item.limits], each rounded outward as the module or kivhost compares it.
void apply_proposals(WrittenItem &w, const std::vector<Proposal> &proposals, const StreamLimits &had) {
    if (w.subcmd == "pcba") {
        for (const Proposal &p : proposals) {
            if (!usable(p, w.name)) continue;
            w.params[limit_key(p.series->name, "min")] = written_limit(*p.low, LimitSide::Low);
            w.params[limit_key(p.series->name, "max")] = written_limit(*p.high, LimitSide::High);
        }
    }
    if (w.subcmd == "kiv") {
        std::map<std::string, std::string> top;
        std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> axes;
        if (had.min_rate_hz) top["min_rate_hz"] = shortest(*had.min_rate_hz);
        if (had.max_rate_hz) top["max_rate_hz"] = shortest(*had.max_rate_hz);
        if (had.max_gap_ms) top["max_gap_ms"] = shortest(*had.max_gap_ms);
        for (const auto &[axis, r] : had.mean) axes[axis]["mean"] = {shortest(r.first), shortest(r.second)};
        for (const auto &[axis, r] : had.sd) axes[axis]["sd"] = {shortest(r.first), shortest(r.second)};
        for (const Proposal &p : proposals) {
            if (!usable(p, w.name)) continue;
            const std::string &name = p.series->name;
            std::string low = written_limit(*p.low, LimitSide::Low), high = written_limit(*p.high, LimitSide::High);
            size_t dot = name.rfind('.');
            if (name == "rate") {
                top["min_rate_hz"] = low;
                top["max_rate_hz"] = high;
            } else if (name == "largest_gap") {
                top["max_gap_ms"] = high;
            } else if (dot != std::string::npos && name.substr(dot + 1) == "mean") {
                axes[name.substr(0, dot)]["mean"] = {low, high};
            } else if (dot != std::string::npos && name.substr(dot + 1) == "sd") {
                axes[name.substr(0, dot)]["sd"] = {"0.0", high};
            }
        }
        for (const auto &[key, value] : top) w.limits.push_back(key + " = " + value);
        for (const auto &[axis, figures] : axes)
            for (const auto &[figure, range] : figures)
                w.axis_limits[axis].push_back(figure + " = [" + range.first + ", " + range.second + "]");
    }
    for (const Proposal &p : proposals) {
        std::string caveat = p.series->item == w.name && p.low ? proposal_caveat(p.spread.count, p.spread.sd()) : "";
        if (!caveat.empty()) w.notes.push_back(visible(p.series->name) + ": proposed " + caveat);
        if (p.series->item == w.name && p.zero_width)
            w.notes.push_back(visible(p.series->name) +
                              ": keeps its limits: the proposal is a window of zero width (--force writes it)");
    }
}

// Every item of the plan file, each with its proposals: the plan that replaces it.
std::string plan_text(const TestPlan &plan, const std::vector<Proposal> &proposals) {
    std::map<std::string, std::string> defaults;
    for (const auto &[key, value] : plan.defaults) defaults[key] = value;
    std::vector<WrittenItem> written;
    for (const TestItem &item : plan.items) {
        WrittenItem w;
        w.name = item.name;
        w.subcmd = item.subcmd;
        // What [defaults] gives stays there: a default reaches items whose sub-command does not
        // read it, which the item's own table would refuse.
        for (const auto &[key, value] : item.params) {
            auto given = defaults.find(key);
            if (given == defaults.end() || given->second != value) w.params[key] = toml_value(value);
        }
        w.expect_fail = item.expect_fail;
        w.timeout = item.timeout;
        w.seconds = item.seconds;
        w.record = item.record_text;
        w.allow_unknown_params = item.allow_unknown_params;
        w.missing_limit_is_zero = item.missing_limit_is_zero;
        apply_proposals(w, proposals, item.limits);
        written.push_back(std::move(w));
    }
    return plan_toml("Plan " + toml_string(plan.name) +
                         ", every item as its file has it, with the limits kivhost limits --from-passing proposed.",
                     plan.name, written, [&] {
                         std::map<std::string, std::string> values;
                         for (const auto &[key, value] : defaults) values[key] = toml_value(value);
                         return values;
                     }());
}

// Without the plan file: the board tests as the database holds them.
std::string board_plan_text(const std::string &plan, const std::vector<SeenItem> &items,
                            const std::vector<Proposal> &proposals) {
    std::vector<WrittenItem> written;
    for (const SeenItem &item : items) {
        WrittenItem w;
        w.name = item.name;
        w.subcmd = item.subcmd;
        json given = json::parse(item.params, nullptr, false);
        if (!given.is_object()) given = json::object();
        std::vector<std::string> keys;
        for (const auto &[key, value] : given.items()) {
            w.params[key] = toml_value(value.is_string() ? value.get<std::string>() : value.dump());
            keys.push_back(key);
        }
        // A key the sub-command does not read ran because the plan passed it on raw: so does this one.
        w.allow_unknown_params = unknown_parameter(item.subcmd, keys).has_value();
        apply_proposals(w, proposals, {});
        w.expect_fail = item.expect == "fail";
        w.timeout = item.timeout;
        written.push_back(std::move(w));
    }
    return plan_toml("The board tests of plan " + toml_string(plan) + " with the limits kivhost limits --from-passing proposed.",
                     plan, written);
}

// The plan file the runs ran, when it is there and still that plan.
std::optional<TestPlan> plan_file_of(const std::vector<SeenItem> &items, const std::string &name,
                                     std::string &why_not) {
    std::string path;
    for (const SeenItem &item : items)
        if (!item.plan_path.empty()) path = item.plan_path;
    if (path.empty()) {
        why_not = "the runs name no plan file";
        return std::nullopt;
    }
    try {
        TestPlan plan = load_test_plan(path);
        if (plan.name == name) return plan;
        why_not = "the plan file '" + path + "' is now plan '" + plan.name + "'";
    } catch (const InputError &e) {
        why_not = e.what();
    }
    return std::nullopt;
}
}  // namespace

int command_limits(const LimitsOptions &options) {
    if (!std::isfinite(options.sigma) || options.sigma <= 0 || options.sigma > 100)
        throw InputError("--sigma must be a number above 0 and at most 100");
    RunFilter filter = filter_of(options);
    std::optional<AtomicFile> plan_file;
    if (!options.write_plan.empty()) {
        plan_file.emplace(options.write_plan, "plan");
        plan_file->check();
        check_records_overwrite_nothing({{options.write_plan, "--write-plan '" + options.write_plan + "'", ""}},
                                        kept_files(options.db));
    }
    std::unique_ptr<ResultsStore> db = open_query_db(options);
    check_plan_exists(*db, options.plan);
    HistoryQuery query;
    query.filter = filter;
    query.yields = false;
    query.passed_only = true;
    query.percentiles = {0.1, 99.9};
    History history = read_history(*db, options, query);
    const std::vector<MeasurementSeries> &series = history.series;
    std::vector<Proposal> proposals;
    for (const MeasurementSeries &s : series) {
        Proposal p{&s, s.spread, {}, {}, {}, {}};
        p.high_only = bounded_above_only(s);
        if (p.spread.count >= 2) {
            p.low = p.spread.mean - options.sigma * p.spread.sd();
            p.high = p.spread.mean + options.sigma * p.spread.sd();
            p.p_low = s.percentiles.at(0);
            p.p_high = s.percentiles.at(1);
        }
        proposals.push_back(p);
    }

    std::string plan_name = options.plan;
    std::vector<SeenItem> items;
    if (plan_file) {
        std::set<std::string> plans;
        for (const MeasurementSeries &s : series) plans.insert(s.plan);
        if (plan_name.empty() && plans.size() > 1)
            throw InputError("--write-plan: the runs are of " + std::to_string(plans.size()) +
                             " plans; choose one with --plan");
        if (plan_name.empty() && !plans.empty()) plan_name = *plans.begin();
        if (plans.empty()) throw InputError("--write-plan: no passing board test to propose limits from");
        try {
            items = db->board_items(filter, plan_name);
        } catch (const DbError &e) {
            if (is_postgres_target(db->shown())) throw;
            throw InputError(e.what());
        }
    }

    // A window of zero width passes only a phone that reads exactly the value every unit read:
    // such a measurement keeps its limits unless forced.
    if (!options.force)
        for (Proposal &p : proposals)
            p.zero_width = p.low && written_limit(*p.low, LimitSide::Low) == written_limit(*p.high, LimitSide::High);
    if (options.json) {
        json out = {{"db", db->shown()}, {"sigma", options.sigma}, {"measurements", json::array()}};
        for (const Proposal &p : proposals) {
            const MeasurementSeries &s = *p.series;
            json m = {{"plan", s.plan},
                      {"item", s.item},
                      {"name", s.name},
                      {"unit", s.unit},
                      {"count", p.spread.count},
                      {"mean", p.spread.count ? number_or_null(p.spread.mean) : json(nullptr)},
                      {"sd", p.spread.count >= 2 ? number_or_null(p.spread.sd()) : json(nullptr)},
                      {"low", p.high_only ? json(nullptr) : number_or_null(p.low)},
                      {"high", number_or_null(p.high)},
                      {"p0_1", number_or_null(p.p_low)},
                      {"p99_9", number_or_null(p.p_high)},
                      {"current_low", number_or_null(s.limits.low)},
                      {"current_high", number_or_null(s.limits.high)}};
            if (!p.low) m["note"] = "too few values for limits";
            else if (std::string caveat = proposal_caveat(p.spread.count, p.spread.sd()); !caveat.empty())
                m["note"] = "proposed " + caveat;
            out["measurements"].push_back(m);
        }
        std::printf("%s\n", out.dump(2).c_str());
    } else if (proposals.empty()) {
        std::printf("no passing measurements in '%s'%s\n", db->shown().c_str(),
                    any_filter(filter) ? " that match" : "");
    } else {
        char k[32];
        std::snprintf(k, sizeof k, "%g", options.sigma);
        std::vector<std::vector<std::string>> rows{
            {"measurement", "n", "mean", "sd", std::string("mean - ") + k + " sd", std::string("mean + ") + k + " sd",
             "0.1 %", "99.9 %", "now"}};
        for (const Proposal &p : proposals) {
            const MeasurementSeries &s = *p.series;
            std::string name = label(s.plan, s.item) + ": " + s.name + (s.unit.empty() ? "" : " (" + s.unit + ")");
            std::string now = "[" + number_text(s.limits.low) + ", " + number_text(s.limits.high) + "]";
            if (!p.low) {
                rows.push_back({name, std::to_string(p.spread.count), "too few values for limits", "", "", "", "", "",
                                now});
                continue;
            }
            rows.push_back({name, std::to_string(p.spread.count), number_text(p.spread.mean), number_text(p.spread.sd()),
                            p.high_only ? "-" : number_text(p.low), number_text(p.high), number_text(p.p_low), number_text(p.p_high),
                            now});
        }
        print_lines(rows);
        // Weak proposals: how many come from few values, and each one without spread.
        size_t few = 0, fewest = SIZE_MAX;
        for (const Proposal &p : proposals) {
            if (!p.low) continue;
            if (p.spread.count < kFewValues) {
                ++few;
                fewest = std::min(fewest, p.spread.count);
            }
            if (p.spread.sd() == 0)
                std::printf("note: %s: %s has a spread of 0%s\n", visible(label(p.series->plan, p.series->item)).c_str(),
                            visible(p.series->name).c_str(),
                            p.zero_width ? ": its limits are kept (--force writes the window of zero width)" : "");
        }
        if (few)
            std::printf("note: %zu of %zu proposals come from fewer than %zu values (the fewest: %zu)\n", few,
                        proposals.size(), kFewValues, fewest);
    }
    int code = flushed();
    if (plan_file) {
        std::string why_not;
        std::optional<TestPlan> plan = plan_file_of(items, plan_name, why_not);
        if (!plan)
            std::fprintf(stderr, "kivhost: note: %s; the plan written holds only the board tests the database "
                                 "keeps\n", visible(why_not).c_str());
        try {
            plan_file->write(plan ? plan_text(*plan, proposals) : board_plan_text(plan_name, items, proposals));
        } catch (const OutputError &e) {
            std::fprintf(stderr, "kivhost: %s\n", e.what());
            return kExitOutputFailed;
        }
        size_t kept = 0;
        for (const Proposal &p : proposals)
            kept += p.series->plan == plan_name && (!p.low || p.zero_width);
        std::string what = std::to_string(items.size()) + " board tests";
        if (plan) {
            auto count = [&](const char *subcmd) {
                return std::to_string(std::count_if(plan->items.begin(), plan->items.end(),
                                                    [&](const TestItem &i) { return i.subcmd == subcmd; }));
            };
            what = std::to_string(plan->items.size()) + " items (" + count("pcba") + " board tests, " + count("kiv") +
                   " streams)";
        }
        std::fprintf(stderr, "kivhost: wrote %s: %s of plan '%s'%s\n", plan_file->path().c_str(), what.c_str(),
                     plan_name.c_str(),
                     kept ? (", " + std::to_string(kept) +
                             " measurements keep their limits (too few values, or a window of zero width)")
                                .c_str()
                          : "");
    }
    return code;
}

}  // namespace kivhost
