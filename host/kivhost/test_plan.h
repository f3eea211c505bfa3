// Test plans: an ordered list of test items in TOML, each a sub-command and its parameters, run
// one after the other on one loaded module as the factory host runs them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivhost {

using ParamList = std::vector<std::pair<std::string, std::string>>;

struct TestItem {
    std::string name;
    std::string subcmd;
    ParamList params;               // as the module will receive them, in key order
    std::optional<double> seconds;  // "kiv": how long to stream; unset streams until Ctrl-C
    bool expect_fail = false;       // the item passes when the module reports a failure
    double timeout = 30;            // longest wait for one answer of the module, in seconds
    std::optional<std::string> record;  // "kiv": write every reading to this file (CSV)
    std::string where;              // "file:line:column" of the item, for messages
};

struct TestPlan {
    std::string path;
    std::string name;
    std::vector<TestItem> items;
};

// Parses a plan file. Throws InputError.
TestPlan load_test_plan(const std::string &path);

}  // namespace kivhost
