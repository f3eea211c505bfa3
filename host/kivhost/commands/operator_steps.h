// An operator's steps of a plan as `plan` and `station` take them: on a terminal the step is
// shown large and waits for Enter (at a station, or the unit's own serial scanned again: any
// other scan may be the next unit, and is refused); with --yes, or without a terminal on
// standard input, each step is taken at once, and said so. The simulated phone follows each
// step taken, as its profile says.
#pragma once

#include <functional>
#include <string>

#include "commands/scan_reader.h"
#include "common/console.h"
#include "phone/device_profile.h"
#include "record/run_model.h"

namespace kivhost {

class OperatorSteps {
  public:
    // `at_once`: why each step is taken at once ("--yes"); empty: each waits for the operator.
    // `say` writes a line for the operator.
    OperatorSteps(ScanReader &scans, std::function<void(const std::string &)> say, bool colour, std::string at_once);

    // The phone behind the HAL, which follows the steps; each run starts with it as its
    // profile describes it.
    void follow(const DeviceProfile *phone) { phone_ = phone; }
    void start_run();

    // The step of item `index` of `run`, for the plan runner.
    ItemRun take(const PlanRun &run, size_t index);

  private:
    ScanReader &scans_;
    std::function<void(const std::string &)> say_;
    bool colour_;
    std::string at_once_;
    const DeviceProfile *phone_ = nullptr;
};

}  // namespace kivhost
