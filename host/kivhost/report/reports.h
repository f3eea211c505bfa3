// Reports of a plan run: JSON with everything recorded, and JUnit XML for CI dashboards. Both
// are written after every item, so whatever ends kivhost they hold every finished item and
// say whether the run finished.
#pragma once

#include <kiv_module.h>

#include <cstdint>
#include <string>
#include <vector>

#include "report/run_identity.h"
#include "run/session.h"
#include "input/test_plan.h"

namespace kivhost {

struct PlanRun {
    const TestPlan *plan;
    std::vector<ItemRecord> records;  // one per plan item, in order
    std::string module_path;
    const kiv_module_t *module;
    std::string device;
    std::string calibration;
    std::string started_at;  // UTC, ISO 8601
    int64_t epoch_ns = 0;    // the session's start, for the times of lines and results
    double duration = 0;
    bool finished = false;   // every item ran, or the run stopped as asked; false while it runs
    int stop_signal = 0;     // the signal that interrupted the run, or 0
    std::vector<LoggedLine> outside_log;  // module_init, module_deinit
    RunIdentity identity;                 // who, where, on what; `ended` set at each write

    bool interrupted() const { return stop_signal != 0; }
    size_t passed_count() const;
    bool all_passed() const { return passed_count() == records.size(); }
};

// "PASS", "FAIL", "ERROR", "NOT RUN", "INTERRUPTED", or "RUNNING" while it runs.
std::string verdict(const TestItem &item, const ItemRecord &record);

// Why an item did not pass, in one line: the values outside their limits where there are
// some ("z = 11.78011 outside [9.30000, 10.30000] m/s²"), else the status and notes.
std::string failure_message(const TestItem &item, const ItemRecord &record);

// The outcome of every item, for the summary line.
std::vector<Outcome> outcomes(const PlanRun &run);

std::string json_report(const PlanRun &run);
std::string junit_report(const PlanRun &run);

// Text made safe for XML 1.0 content and attributes: markup escaped, bytes that are not UTF-8
// and characters XML cannot carry (controls, U+FFFE, U+FFFF) replaced by U+FFFD.
std::string xml_escape(const std::string &text);

}  // namespace kivhost
