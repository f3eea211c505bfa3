// Measurements as the reports show them: JSON fields, JUnit properties and the table's cell
// with each value beside its limits; and a run's identity as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "judge/measurements.h"
#include "record/run_identity.h"

namespace kivhost {

nlohmann::json measurement_json(const Measurement &m);
nlohmann::json measurements_json(const std::vector<Measurement> &ms);
nlohmann::json board_json(const BoardMeasurements &board);
// Who ran it, where, on what and when, as the JSON report and the event stream carry it.
nlohmann::json identity_json(const RunIdentity &identity);

// One property per measurement: the reported ones by name ("z"), every attempt's as
// "attempt 2: z"; the value is the measurement in words.
std::vector<std::pair<std::string, std::string>> board_properties(const BoardMeasurements &board);
std::vector<std::pair<std::string, std::string>> measurement_properties(const std::vector<Measurement> &ms);

// "x = -0.00419 [-0.50000, 0.50000], y = ..., z = 11.78011 ✗ [9.30000, 10.30000] m/s²": every
// value beside its limits, the ones outside marked (and red when `colour` is on).
std::string measurements_cell(const std::vector<Measurement> &ms, bool colour);

}  // namespace kivhost
