// Reports of a plan run: JSON with everything recorded, and JUnit XML for CI dashboards.
#pragma once

#include <kiv_module.h>

#include <ostream>
#include <string>
#include <vector>

#include "session.h"
#include "test_plan.h"

namespace kivhost {

struct PlanRun {
    const TestPlan *plan;
    std::vector<ItemRecord> records;  // one per plan item, in order
    std::string module_path;
    const kiv_module_t *module;
    std::string device;
    std::string calibration;
    std::string started_at;  // UTC, ISO 8601
    double duration = 0;
    bool interrupted = false;
    std::vector<LoggedLine> outside_log;  // module_init, module_deinit

    size_t passed_count() const;
    bool all_passed() const { return passed_count() == records.size(); }
};

// "PASS", "FAIL" or "NOT RUN" for a record of this item.
std::string verdict(const TestItem &item, const ItemRecord &record);

void write_json_report(std::ostream &out, const PlanRun &run);
void write_junit_report(std::ostream &out, const PlanRun &run);

}  // namespace kivhost
