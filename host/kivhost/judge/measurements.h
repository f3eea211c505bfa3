// Measurements: each value the module judged (or kivhost judged, for a stream) with the limits
// it was held against, its unit and whether it lay inside. A board test's come from the
// module's own "limitation for sensor" lines, one set per attempt, and from its result text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kivhost {

struct Measurement {
    std::string name;              // "x", "y", "z", "value"; for a stream "rate", "z.mean", ...
    std::optional<double> value;   // unset: nothing could be measured
    std::optional<double> low;     // unset: no lower limit
    std::optional<double> high;    // unset: no upper limit
    bool low_missing = false;      // the limit key was not given, so the module read 0
    bool high_missing = false;
    std::string unit;              // empty for a unitless value
    bool inside = false;
    bool marginal = false;         // inside, but near a limit (see mark_marginal)
};

// One reading that the board test judged.
struct BoardAttempt {
    int number = 0;       // 1, 2, 3
    bool passed = false;  // the module's own verdict on the reading
    std::vector<Measurement> measurements;
};

struct BoardMeasurements {
    std::string sensor;                  // display name, "Acc"
    std::vector<BoardAttempt> attempts;  // every judged reading, in order
    std::vector<Measurement> reported;   // the reading the module reported, judged alike
};

// What the module received for one board test: key -> text.
using GivenParams = std::map<std::string, std::string>;

// Collects a board test's measurements from the module's log lines and result text, in the
// order they arrive.
class BoardRecorder {
  public:
    explicit BoardRecorder(GivenParams params) : params_(std::move(params)) {}
    void add_log(const std::string &step, const std::string &text);
    void add_result(const std::string &text);
    const BoardMeasurements &measurements() const { return out_; }

  private:
    GivenParams params_;
    BoardMeasurements out_;
};

// Marks each value that lies inside both its limits but within `share` of the window
// (high - low) from one of them; a value with one limit or none has no window and is never
// marginal. `share` 0 marks none.
void mark_marginal(std::vector<Measurement> &measurements, double share);
void mark_marginal_values(BoardMeasurements &board, double share);

// As the host's range check judges: low <= value <= high in single precision; NaN is outside.
bool inside_limits(double value, std::optional<double> low, std::optional<double> high);

// "z = 11.78011 outside [9.30000, 10.30000] m/s²", "rate = 12.50000 below 45.00000 Hz", with a
// note of any limit that was missing.
std::string describe(const Measurement &m);

// The measurements that lay outside, the first of them first.
std::vector<const Measurement *> outside(const std::vector<Measurement> &measurements);

// "z = 11.78011 outside [9.30000, 10.30000] m/s²" for each measurement outside, joined by
// "; "; empty when all lay inside.
std::string failure_text(const std::vector<Measurement> &ms);

}  // namespace kivhost
