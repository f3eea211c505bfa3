// `kivhost limits --from-passing`: limits proposed from the measurements of passing items in
// the results database, as a table or JSON, and with --write-plan as a plan of the board tests
// with those limits.
#pragma once

#include <string>

#include "commands/query_common.h"

namespace kivhost {

struct LimitsOptions : QueryOptions {
    double sigma = 6;
    std::string write_plan;  // empty: write none
    bool force = false;      // write a window of zero width too
};

// Exit status 0 (3 when standard output or the plan file could not be written). Throws
// InputError for bad input and a database that is missing or not a results database.
int command_limits(const LimitsOptions &options);

}  // namespace kivhost
