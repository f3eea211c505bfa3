// The JSON report of a plan run (kivhost plan --report), and the same report read back into the
// run it was written from, for its HTML page. The writer and the reader are one pair: what one
// writes the other reads, for this format and the one before it.
#pragma once

#include <string>

#include "record/run_model.h"

namespace kivhost {

// The report's format: 2 since each item carries one failure message and its stream rules by
// name; 1 (no "format" key) before.
constexpr int kJsonReportFormat = 2;

std::string json_report(const PlanRun &run);

// Throws InputError naming `source` when the text is not JSON, not a kivhost plan report, or
// holds a field of the wrong type.
PlanRun read_json_report(const std::string &text, const std::string &source);

}  // namespace kivhost
