// `kivhost plan FILE`: a test plan run on one loaded module, with its outputs: the terminal,
// the JSON and JUnit reports, and the results database.
#pragma once

#include <string>

#include "commands/command_common.h"
#include "commands/results_commands.h"

namespace kivhost {

struct PlanOptions {
    std::string plan_file;
    std::string report;  // JSON; empty: none
    std::string junit;   // empty: none
    DbChoice db;
};

// Exit status 0 when every item passed, 1 when one did not, 2 for bad input (thrown as
// InputError), 3 when a report, a record, the database or standard output failed.
int command_plan(const CommonOptions &o, const PlanOptions &plan);

}  // namespace kivhost
