// The HTML page of a line's history in the results database, in the order an engineer reads
// it: the unit yield, the failure reasons ranked (a Pareto chart), the failing units, the line
// alarms the stations raised and who cleared each, the yield
// per station and hour (a trend chart), then the yield of each item and a histogram of each
// measurement with its limits; last, the runs of each failing unit, which its row links to.
#pragma once

#include <string>
#include <vector>

#include "page/run_page.h"
#include "results/results_stats.h"
#include "results/unit_history.h"

namespace kivhost {

// What the page shows, as the results store's queries give it.
struct LineFigures {
    UnitYield units;
    FailureRanking reasons;
    FailingUnits failing;
    std::vector<UnitHistory> histories;  // of failing.units, in their order
    LineAlarms alarms;
    std::vector<YieldCell> cells;
    History history;
};

// The reasons ranked, the failing units listed and the runs of a unit shown, at most.
constexpr size_t kPageReasons = 20;
constexpr size_t kPageFailingUnits = 200;
constexpr size_t kPageUnitRuns = 50;
constexpr size_t kPageAlarms = 100;

// `source` names the database and the selection in the page's header.
BuiltPage history_page(const LineFigures &line, const std::string &source);

// The id of a unit's section: "unit-" and the serial, each byte other than a letter, digit,
// '-' or '_' as ".XX" in hex, so that every serial has an id of its own that HTML accepts.
std::string unit_anchor(const std::string &serial);

// How a limit far outside the data is told instead of drawn: nullopt when the limit lies
// within the span of the data's bins from their ends (it is drawn then); else "high limit 50
// lies 41.2 sd above the mean" (or "... the values do not vary" without spread).
std::optional<std::string> far_limit(const char *which, double limit, const Spread &spread, const Histogram &h);

}  // namespace kivhost
