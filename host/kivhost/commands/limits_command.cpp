// `kivhost limits`.
#include "commands/limits_command.h"

#include <algorithm>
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
#include "input/plan_writer.h"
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
};

std::string plan_text(const std::string &plan, const std::vector<SeenItem> &items,
                      const std::vector<Proposal> &proposals) {
    std::vector<WrittenItem> written;
    for (const SeenItem &item : items) {
        WrittenItem w;
        w.name = item.name;
        w.subcmd = item.subcmd;
        json given = json::parse(item.params, nullptr, false);
        if (!given.is_object()) given = json::object();
        for (const auto &[key, value] : given.items())
            w.params[key] = toml_value(value.is_string() ? value.get<std::string>() : value.dump());
        for (const Proposal &p : proposals) {
            if (p.series->item != item.name || !p.low || p.zero_width) continue;
            w.params[limit_key(p.series->name, "min")] = written_limit(*p.low, LimitSide::Low);
            w.params[limit_key(p.series->name, "max")] = written_limit(*p.high, LimitSide::High);
        }
        for (const Proposal &p : proposals) {
            std::string caveat = p.series->item == item.name && p.low ? proposal_caveat(p.spread.count, p.spread.sd()) : "";
            if (!caveat.empty()) w.notes.push_back(visible(p.series->name) + ": proposed " + caveat);
            if (p.series->item == item.name && p.zero_width)
                w.notes.push_back(visible(p.series->name) +
                                  ": keeps its limits: the proposal is a window of zero width (--force writes it)");
        }
        w.expect_fail = item.expect == "fail";
        w.timeout = item.timeout;
        written.push_back(std::move(w));
    }
    return plan_toml("The board tests of plan " + toml_string(plan) + " with the limits kivhost limits --from-passing proposed.",
                     plan, written);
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
                      {"low", number_or_null(p.low)},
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
                            number_text(p.low), number_text(p.high), number_text(p.p_low), number_text(p.p_high),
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
        try {
            plan_file->write(plan_text(plan_name, items, proposals));
        } catch (const OutputError &e) {
            std::fprintf(stderr, "kivhost: %s\n", e.what());
            return kExitOutputFailed;
        }
        size_t kept = 0;
        for (const Proposal &p : proposals)
            kept += p.series->plan == plan_name && p.series->subcmd == "pcba" && (!p.low || p.zero_width);
        std::fprintf(stderr, "kivhost: wrote %s: %zu board tests of plan '%s'%s\n", plan_file->path().c_str(),
                     items.size(), plan_name.c_str(),
                     kept ? (", " + std::to_string(kept) +
                             " measurements keep their limits (too few values, or a window of zero width)")
                                .c_str()
                          : "");
    }
    return code;
}

}  // namespace kivhost
