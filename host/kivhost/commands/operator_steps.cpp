// Showing an operator's step and waiting for it to be done.
#include "commands/operator_steps.h"

#include <chrono>
#include <cstring>

#include "common/number_forms.h"
#include "input/parameter_keys.h"
#include "report/station_banner.h"

namespace kivhost {

// `scans` is held by reference, so the reader must outlive this object. No phone is followed until
// follow() is called, and until then steps are taken without touching a device profile.
OperatorSteps::OperatorSteps(ScanReader &scans, std::function<void(const std::string &)> say, bool colour,
                             std::string at_once)
    : scans_(scans), say_(std::move(say)), colour_(colour), at_once_(std::move(at_once)) {}

// Call this before each run: take() changes the steps recorded for the phone, and a second repeat
// would otherwise begin with those of the first.
void OperatorSteps::start_run() {
    if (phone_) reset_profile_steps(*phone_);
}

ItemRun OperatorSteps::take(const PlanRun &run, size_t index) {
    const TestItem &item = run.items[index].item;
    const std::string &serial = run.identity.serial;
    ItemRun r(item);
    // Answered is the starting assumption; the branches that give up on the step replace it with
    // NoAnswer, while a stop signal sets `interrupted` instead.
    r.state = ItemState::Answered;
    std::string number = "[" + std::to_string(index + 1) + "/" + std::to_string(run.items.size()) + "] ";
    // The returns for a step that was taken go through here, so the phone moves on only then; a
    // timeout, a signal or the end of input returns `r` directly and leaves the phone as it was.
    auto taken = [&](const std::string &how) {
        r.last_result = how;
        if (phone_) take_profile_step(*phone_, item.name);
        return r;
    };
    if (!at_once_.empty()) {
        say_("step: " + item.step + " (taken at once: " + at_once_ + ")");
        return taken("taken at once (" + at_once_ + ")");
    }
    for (const std::string &row : big_word("STEP", colour_, Outcome::NotRun)) say_(row);
    say_(number + item.name + ": " + (colour_ ? "\033[1m" + item.step + "\033[0m" : item.step));
    std::string how = "press Enter when it is done" + (serial.empty() ? "" : ", or scan " + serial + " again");
    if (item.step_timeout) how += " (within " + seconds_text(*item.step_timeout) + ")";
    say_(how);
    // The deadline is fixed once, before the loop, so refused scans do not extend it: with a limit
    // of 30 s and a wrong scan after 20 s, the next wait gets about 10 s. Without a limit the
    // value is never read, because `left` stays empty.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(item.step_timeout.value_or(0));
    for (;;) {
        std::optional<double> left;
        if (item.step_timeout)
            left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        std::string line;
        switch (scans_.next(line, left)) {
            case ScanReader::Got::Line:
                // Testing for the empty line first keeps Enter working for a unit without a
                // serial, and means that the comparison below can only match a real scan.
                if (line.empty()) return taken("taken: Enter");
                if (line == serial) return taken("taken: " + serial + " scanned again");
                say_("refused '" + printable(line) + "': " +
                     (serial.empty() ? "press Enter, with nothing typed, when the step is done"
                                     : "it is not " + serial + ", the unit under test; finish its step, then press "
                                       "Enter or scan " + serial));
                // This continues the outer loop, not the switch, so the time left is worked out
                // anew before the next read.
                continue;
            case ScanReader::Got::Signal:
                r.interrupted = true;
                r.note = "a stop signal came before the step was taken";
                return r;
            case ScanReader::Got::Timeout:
                r.state = ItemState::NoAnswer;
                r.note = "the step was not taken within " + seconds_text(*item.step_timeout);
                return r;
            case ScanReader::Got::End:
                r.state = ItemState::NoAnswer;
                r.note = "standard input ended before the step was taken";
                return r;
            case ScanReader::Got::TooLong:
                r.state = ItemState::NoAnswer;
                r.note = "a line of more than " + std::to_string(kLongestScan) + " bytes came instead of Enter";
                return r;
            case ScanReader::Got::Error:
                r.state = ItemState::NoAnswer;
                r.note = std::string("cannot read standard input: ") + std::strerror(scans_.error());
                return r;
        }
    }
}

}  // namespace kivhost
