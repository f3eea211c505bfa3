/*
 * Turns a finished run into its closing words: a line of counts and, on request, the verdict drawn
 * in block letters. The counts come from the run's items and the word from the caller, and one
 * mapping from outcome to terminal colour serves both forms. The functions return text and print
 * nothing.
 */
#include "report/station_banner.h"

#include <algorithm>
#include <array>
#include <map>


namespace kivhost {

namespace {

using Glyph = std::array<const char *, 5>;

// Every glyph is five rows of five columns, padded with spaces so that the letters after it line
// up. A new letter has to keep that shape.
const std::map<char, Glyph> &font() {
    static const std::map<char, Glyph> glyphs = {
        {'P', {"████ ", "█   █", "████ ", "█    ", "█    "}},
        {'A', {" ███ ", "█   █", "█████", "█   █", "█   █"}},
        {'S', {" ████", "█    ", " ███ ", "    █", "████ "}},
        {'F', {"█████", "█    ", "████ ", "█    ", "█    "}},
        {'I', {"█████", "  █  ", "  █  ", "  █  ", "█████"}},
        {'L', {"█    ", "█    ", "█    ", "█    ", "█████"}},
        {'E', {"█████", "█    ", "████ ", "█    ", "█████"}},
        {'R', {"████ ", "█   █", "████ ", "█  █ ", "█   █"}},
        {'O', {" ███ ", "█   █", "█   █", "█   █", " ███ "}},
        {'T', {"█████", "  █  ", "  █  ", "  █  ", "  █  "}},
        {'M', {"█   █", "██ ██", "█ █ █", "█   █", "█   █"}},
    };
    return glyphs;
}

}  // namespace

const char *verdict_colour(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "\033[1;32m";
        case Outcome::Fail: return "\033[1;31m";
        default: return "\033[1;33m";
    }
}

std::string verdict_line(const PlanRun &run) {
    size_t selected = run.selected_count(), passed = run.passed_count();
    std::string line = outcome_text(run_verdict(run));
    if (!run.identity.serial.empty()) line += "  serial " + run.identity.serial;
    line += (run.identity.serial.empty() ? "  " : ": ") + std::to_string(passed) + " of " + std::to_string(selected) +
            " items passed";
    // Counts items that ran without passing, which keeps those that never ran out of "did not".
    size_t did_not = static_cast<size_t>(
        std::count_if(run.items.begin(), run.items.end(), [](const ItemRun &r) { return r.ran() && !r.passed(); }));
    if (did_not) line += ", " + std::to_string(did_not) + " did not";
    if (passed + did_not < selected) line += ", " + std::to_string(selected - passed - did_not) + " not run";
    if (selected < run.items.size()) line += ", " + std::to_string(run.items.size() - selected) + " deselected";
    size_t marginal = static_cast<size_t>(
        std::count_if(run.items.begin(), run.items.end(), [](const ItemRun &r) { return r.marginal(); }));
    if (marginal) line += " (" + std::to_string(marginal) + " marginal)";
    return line;
}

std::vector<std::string> big_word(const std::string &word, bool colour, Outcome outcome) {
    // One letter without a glyph sends the whole word back as a single uncoloured row; past this
    // check font().at() cannot throw.
    for (char c : word)
        if (!font().count(c)) return {word};
    std::vector<std::string> rows(5);
    for (size_t row = 0; row < rows.size(); ++row) {
        for (size_t i = 0; i < word.size(); ++i) rows[row] += std::string(i ? "  " : "") + font().at(word[i])[row];
        // Each row carries its own colour and reset, so an indent put before it stays uncoloured.
        if (colour) rows[row] = verdict_colour(outcome) + rows[row] + "\033[0m";
    }
    return rows;
}

}  // namespace kivhost
