// The HTML page of a line's history in the results database: the yield of each item over the
// selected runs and a histogram of each measurement with its limits.
#pragma once

#include <string>
#include <vector>

#include "results/results_stats.h"
#include "page/run_page.h"

namespace kivhost {

// Each series with its histogram; `source` names the database and the selection in the page's
// header.
BuiltPage history_page(const History &history, const std::string &source);

}  // namespace kivhost
