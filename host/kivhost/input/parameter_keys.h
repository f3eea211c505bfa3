// The parameter keys each sub-command of the module reads, so that a misspelt key is caught
// before the module silently reads it as 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivhost {

// The keys the module reads for a sub-command, in the order the module reads them; empty for
// a sub-command the module does not know.
const std::vector<std::string> &known_parameter_keys(const std::string &subcmd);

// The known key nearest to a misspelt one (at most a few edits away), or nullopt.
std::optional<std::string> closest_key(const std::string &key,
                                       const std::vector<std::string> &known);

// Text from outside, fit for one line of a message: control characters as \xNN, and cut
// after `limit` characters.
std::string printable(const std::string &text, size_t limit = 64);

// "unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)" for the first key the
// sub-command does not read, or nullopt when every key is known (or the sub-command is not).
std::optional<std::string> unknown_parameter(const std::string &subcmd,
                                             const std::vector<std::string> &keys);

}  // namespace kivhost
