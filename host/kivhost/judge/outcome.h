// What became of a test item, in words a dashboard can tell apart, and the summary line that
// counts each.
#pragma once

#include <string>
#include <vector>

namespace kivhost {

enum class Outcome {
    Pass,
    Fail,         // the module, or kivhost's judgement of a stream, said no
    Error,        // no answer within the item's timeout, or kivhost itself failed
    NotRun,
    Interrupted,  // cut short by Ctrl-C or a signal
};

struct OutcomeFacts {
    bool ran = false;
    bool interrupted = false;
    bool answered = true;       // the module answered within the timeout
    bool host_failed = false;   // kivhost could not do its part (e.g. a file it could not write)
    bool module_ok = false;     // status 0 and, for a stream, kivhost's judgement passed
    bool expect_fail = false;   // the item passes when the module reports a failure
};

Outcome classify(const OutcomeFacts &facts);

// "PASS", "FAIL", "ERROR", "NOT RUN", "INTERRUPTED".
const char *outcome_text(Outcome outcome);

// "16 items: 14 passed, 1 failed, 1 error, 0 not run" (", 1 interrupted" only when one was).
// `deselected` of the items not run were left out by -k or --item: "..., 2 not run, 12
// deselected".
std::string summary_line(const std::vector<Outcome> &outcomes, size_t deselected = 0);

// Colour for a terminal that wants it: never when NO_COLOR is set to anything but the empty
// text (no-color.org), nor on anything but a terminal.
bool colour_wanted(bool terminal, const char *no_color);

// The outcome's text, in green, red or yellow when `colour` is on.
std::string painted(Outcome outcome, bool colour);

}  // namespace kivhost
