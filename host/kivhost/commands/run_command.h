// `kivhost run SUBCMD key=value ...`: module_init, one module_run, module_deinit, with what the
// module logged and reported, and what it judged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/command_common.h"
#include "judge/stream_judgement.h"

namespace kivhost {

// Exit status 0 when the module's status is 0 (and a stream passed kivhost's judgement), else 1;
// 2 for bad input (thrown as InputError), 3 when a record or standard output failed.
int command_run(const CommonOptions &o, const std::string &subcmd, const std::vector<std::string> &args,
                std::optional<double> seconds, double timeout, const StreamLimits &limits,
                const std::string &record_file);

}  // namespace kivhost
