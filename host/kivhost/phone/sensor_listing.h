// `kivhost sensors`: the simulated phone's sensors as a table a line engineer can read.
#pragma once

#include <sim_device.h>

#include <string>
#include <vector>

namespace kivhost {

// A header line and one line per sensor: handle, name, type, range, resolution, the period
// range it advertises, signal.
std::vector<std::string> sensor_listing(const std::vector<sim::SimSensor> &sensors);

// "10000 to 1000000": the sampling periods the sensor advertises; "-" where it gives none.
std::string delays_text(const sim::SimSensor &sensor);

// What the sensor reports, in words: "constant 9.81000 ± 0.02000", "ramp ...", "replay of 3
// readings", "silent".
std::string signal_text(const sim::SimSensor &sensor);

}  // namespace kivhost
