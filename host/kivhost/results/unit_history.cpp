// The words of a unit yield, the same in stats, on the database page and at the station.
#include "results/unit_history.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace kivhost {

std::string share_text(size_t part, size_t whole) {
    // Dividing by a zero whole would print a NaN, so an empty window gives a dash.
    if (whole == 0) return "-";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buffer;
}

std::string yield_text(size_t units, size_t first_passed, size_t finally_passed) {
    return "first-pass yield " + std::to_string(first_passed) + "/" + std::to_string(units) + " (" +
           share_text(first_passed, units) + "), final yield " + std::to_string(finally_passed) + "/" +
           std::to_string(units) + " (" + share_text(finally_passed, units) + ")";
}

std::string unit_lookup_sql(const std::string &brief, const std::string &serial, const std::string &station) {
    // Each part an ordered walk of the index on (serial, started_at).
    std::string unit = "r.serial = " + serial + " AND " + kUnitRunSql;
    // The ORDER BY and LIMIT belong to one part alone, which SQLite accepts in a UNION ALL only
    // inside a subquery. A part that matches no run adds no row, so readers go by the kind in the
    // first column, not by row position.
    auto one = [&](int kind, const std::string &where, const char *order) {
        return " UNION ALL SELECT * FROM (SELECT " + std::to_string(kind) + ", 0, " + brief + " FROM runs r WHERE " +
               where + " ORDER BY " + order + " LIMIT 1) AS p" + std::to_string(kind);
    };
    // The count gives a row even for an unknown serial, with 0 runs. Its seven values after the
    // count pad it to the width of `brief`, as UNION ALL needs equal column counts. The id settles
    // runs that started at the same time.
    return "SELECT 0, count(*), NULL, NULL, NULL, NULL, NULL, 0, NULL FROM runs r WHERE " + unit +
           one(1, unit, "r.started_at, r.id") + one(2, unit, "r.started_at DESC, r.id DESC") +
           one(3, unit + " AND " + station + " IS NOT NULL AND r.station = " + station, "r.started_at DESC, r.id DESC");
}

void YieldCells::add(const std::string &station, const std::string &hour, size_t units, size_t first_passed,
                     size_t runs, size_t runs_passed) {
    auto at = std::find_if(cells_.begin(), cells_.end(),
                           [&](const YieldCell &c) { return c.station == station && c.hour == hour; });
    if (at == cells_.end()) {
        cells_.push_back({station, hour});
        // The push_back may have moved the cells, so the iterator is taken anew.
        at = cells_.end() - 1;
    }
    at->units += units;
    at->first_passed += first_passed;
    at->runs += runs;
    at->runs_passed += runs_passed;
}

std::vector<YieldCell> YieldCells::cells() const {
    // Sorting a copy leaves the stored cells as they were, so more rows can be added afterwards.
    std::vector<YieldCell> out = cells_;
    std::sort(out.begin(), out.end(), [](const YieldCell &a, const YieldCell &b) {
        return std::tie(a.station, a.hour) < std::tie(b.station, b.hour);
    });
    return out;
}

}  // namespace kivhost
