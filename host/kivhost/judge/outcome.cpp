// Outcome classification, the summary count and its colours.
#include "judge/outcome.h"

#include <algorithm>

namespace kivhost {

// Turns the facts about an item into one outcome, and outcomes into words, colour and a count. The
// order of the tests in classify sets the precedence: not having run outranks an interruption,
// which outranks a missing answer or host failure. Only then does expect_fail flip the module's
// verdict, so a reported failure that was expected is a pass.
Outcome classify(const OutcomeFacts &f) {
    if (!f.ran) return Outcome::NotRun;
    if (f.interrupted) return Outcome::Interrupted;
    if (!f.answered || f.host_failed) return Outcome::Error;
    return f.module_ok != f.expect_fail ? Outcome::Pass : Outcome::Fail;
}

const char *outcome_text(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "PASS";
        case Outcome::Fail: return "FAIL";
        case Outcome::Error: return "ERROR";
        case Outcome::NotRun: return "NOT RUN";
        case Outcome::Interrupted: return "INTERRUPTED";
    }
    // Reached only by a value outside the enumeration.
    return "ERROR";
}

std::string summary_line(const std::vector<Outcome> &outcomes, size_t deselected) {
    size_t pass = 0, fail = 0, error = 0, not_run = 0, interrupted = 0;
    for (Outcome o : outcomes) {
        switch (o) {
            case Outcome::Pass: ++pass; break;
            case Outcome::Fail: ++fail; break;
            case Outcome::Error: ++error; break;
            case Outcome::NotRun: ++not_run; break;
            case Outcome::Interrupted: ++interrupted; break;
        }
    }
    // Deselected items are taken out of the not-run count: 14 not run with 12 deselected reads "2
    // not run, 12 deselected". The min keeps the unsigned subtraction from wrapping below zero.
    std::string line = std::to_string(outcomes.size()) + (outcomes.size() == 1 ? " item: " : " items: ") +
                       std::to_string(pass) + " passed, " + std::to_string(fail) + " failed, " +
                       std::to_string(error) + (error == 1 ? " error, " : " errors, ") +
                       std::to_string(not_run - std::min(deselected, not_run)) + " not run";
    if (deselected) line += ", " + std::to_string(deselected) + " deselected";
    if (interrupted) line += ", " + std::to_string(interrupted) + " interrupted";
    return line;
}

bool colour_wanted(bool terminal, const char *no_color) {
    return terminal && !(no_color && *no_color);
}

std::string painted(Outcome outcome, bool colour) {
    std::string text = outcome_text(outcome);
    if (!colour) return text;
    const char *code = outcome == Outcome::Pass ? "32" : outcome == Outcome::Fail || outcome == Outcome::Error ? "31" : "33";
    // The escape codes add to the string's length, so column widths must be reckoned from
    // outcome_text.
    return std::string("\033[") + code + "m" + text + "\033[0m";
}

}  // namespace kivhost
