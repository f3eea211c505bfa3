// The parameter keys each sub-command of the module reads, so that a misspelt key is caught
// before the module silently reads it as 0.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivhost {

// A test's parameters as the module will receive them, in key order.
using ParamList = std::vector<std::pair<std::string, std::string>>;

// The sub-commands of the module: its two own and the extra one its descriptor lists.
const std::vector<std::string> &known_subcommands();

// The keys the module reads for a sub-command, in the order the module reads them; empty for
// a sub-command the module does not know.
const std::vector<std::string> &known_parameter_keys(const std::string &subcmd);

// The known key nearest to a misspelt one (at most a few edits away), or nullopt.
std::optional<std::string> closest_key(const std::string &key,
                                       const std::vector<std::string> &known);

// Text from outside, fit for one line of a message: control characters as \xNN, and cut
// after `limit` characters.
std::string printable(const std::string &text, size_t limit = 64);

// "unknown sub-command 'pcab' (did you mean 'pcba'?)" for a sub-command the module has not,
// else "unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)" for the first
// key the sub-command does not read; nullopt when all is known.
std::optional<std::string> unknown_parameter(const std::string &subcmd,
                                             const std::vector<std::string> &keys);

// What is wrong with the values of a test's parameters, at `key`: a "type" that names no
// sensor type of the module ("did you mean"), a limit that is not a finite decimal number within
// a float's range (the module reads limits as doubles and compares floats), or a low limit
// above its high (then at the low one).
struct ParameterProblem {
    std::string key;
    std::string message;
};
std::optional<ParameterProblem> parameter_value_problem(const ParamList &params);

}  // namespace kivhost
