// Test plans: an ordered list of test items in TOML, each a sub-command and its parameters, run
// one after the other on one loaded module as the factory host runs them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input/parameter_keys.h"
#include "judge/stream_judgement.h"

namespace kivhost {

struct TestItem {
    std::string name;
    std::string subcmd;
    ParamList params;               // as the module will receive them, in key order
    std::optional<double> seconds;  // "kiv": how long to stream; unset streams until Ctrl-C
    bool expect_fail = false;       // the item passes when the module reports a failure
    double timeout = 30;            // longest wait for one answer of the module, in seconds
    std::optional<std::string> record;  // "kiv": write every reading to this file (CSV)
    std::string record_text;        // the record as the plan writes it (beside the plan)
    bool allow_unknown_params = false;   // the plan or the item passes its parameters on raw
    bool missing_limit_is_zero = false;  // one limit of a pair left out on purpose
    std::string where;              // "file:line:column" of the item, for messages
    StreamLimits limits;            // "kiv": [item.limits], judged besides the default rules
    // An operator's step instead of a module's test (its subcmd is "step"): what the operator
    // does ("Cover the proximity sensor with your finger, then press Enter"), and how long
    // they may take before the step is an ERROR (unset: as long as it takes).
    std::string step;
    std::optional<double> step_timeout;

    bool is_step() const { return !step.empty(); }
};

// The sub-command an operator's step is recorded under.
inline constexpr const char *kStepSubcmd = "step";

struct TestPlan {
    std::string path;
    std::string name;
    std::string station;  // where it runs, as the plan names it; empty when it does not
    std::string line;
    std::vector<TestItem> items;
    ParamList defaults;  // [defaults], in key order (each item's params hold them already)
};

// Parses a plan file. A sub-command the module has not, a parameter key that the item's
// sub-command does not read, a sensor type or a limit the module would misread, is bad input
// unless the plan, the item or the caller allows unknown parameters (passes them on raw, for a
// module that reads more). Item names are unique. Throws InputError.
TestPlan load_test_plan(const std::string &path, bool allow_unknown_params = false);

}  // namespace kivhost
