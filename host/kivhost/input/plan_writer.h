// Test plans written as TOML, in the form that load_test_plan reads back: the texts every
// written plan and profile uses (a string of any bytes, a parameter's value, a key), and a
// plan of items with their parameters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivhost {

// A TOML basic string of any bytes: quotes and backslashes escaped, control characters (DEL
// among them) as \uXXXX, and bytes that are no UTF-8 as U+FFFD, which TOML requires.
std::string toml_string(const std::string &text);

// A parameter as the plan had it: a plain decimal number bare, anything else quoted.
std::string toml_value(const std::string &text);

// A key bare when it is letters, digits, '_' and '-' only; quoted otherwise.
std::string toml_key(const std::string &key);

// One item of a written plan.
struct WrittenItem {
    std::string name, subcmd;
    std::vector<std::string> notes;  // comment lines ("# " added) after its sub-command
    bool expect_fail = false;
    std::optional<double> timeout;
    std::optional<double> seconds;   // "kiv"
    std::string record;              // "kiv": as the plan wrote it; empty: none
    bool allow_unknown_params = false;
    bool missing_limit_is_zero = false;
    std::map<std::string, std::string> params;  // key -> its TOML value text, in key order
    // "kiv": [item.limits] lines ("max_gap_ms = 40") and per axis its lines ("mean = [9.7, 9.9]").
    std::vector<std::string> limits;
    std::map<std::string, std::vector<std::string>> axis_limits;
};

// A plan file: `heading` as its first comment line, its name, and its items, each with its
// [item.params] table.
// `defaults`: a [defaults] table (key -> TOML value text), which every item receives.
std::string plan_toml(const std::string &heading, const std::string &name, const std::vector<WrittenItem> &items,
                      const std::map<std::string, std::string> &defaults = {});

}  // namespace kivhost
