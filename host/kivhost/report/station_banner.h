// The verdict of a run in words an operator reads from across the bench: one line with the
// serial, and at a station the verdict large in block letters.
#pragma once

#include <string>
#include <vector>

#include "record/run_model.h"

namespace kivhost {

// "PASS  serial SN-0042: 16 of 16 items passed", "FAIL  serial SN-0042: 15 of 16 items
// passed, 1 did not (1 marginal)", "..., 2 not run" after -x; the items -k or --item left out
// are counted apart ("1 of 4 items passed, 1 did not, 2 not run, 12 deselected"), as the
// summary line counts them. Without a serial, no "serial ...".
std::string verdict_line(const PlanRun &run);

// Bold green, red, or yellow for any other outcome.
const char *verdict_colour(Outcome outcome);

// The verdict in block letters, five rows (coloured when `colour`); a word with letters the
// font lacks stays one plain row.
std::vector<std::string> big_word(const std::string &word, bool colour, Outcome outcome);

}  // namespace kivhost
