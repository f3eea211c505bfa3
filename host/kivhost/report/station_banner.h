// The verdict of a run in words an operator reads from across the bench: one line with the
// serial, and at a station the verdict large in block letters.
#pragma once

#include <string>
#include <vector>

#include "report/run_model.h"

namespace kivhost {

// "PASS  serial SN0042: 16 of 16 items passed", "FAIL  serial SN0042: 1 of 16 items did not
// pass"; without a serial, no "serial ...".
std::string verdict_line(const PlanRun &run);

// Bold green, red, or yellow for any other outcome.
const char *verdict_colour(Outcome outcome);

// The verdict in block letters, five rows (coloured when `colour`); a word with letters the
// font lacks stays one plain row.
std::vector<std::string> big_word(const std::string &word, bool colour, Outcome outcome);

}  // namespace kivhost
