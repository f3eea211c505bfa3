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
// readings", "silent"; ", kept on by another client" for a sensor that is.
std::string signal_text(const sim::SimSensor &sensor);

// The poll device the HAL opens: "poll device 1.4 (sensors_poll_device_1): activate, setDelay,
// poll, batch, flush, inject_sensor_data", the entries it leaves null named after it.
std::string hal_text(const sim::Hal &hal);
// What the device's stream carries between the readings; "" when nothing.
std::string stream_text(const sim::Hal &hal);

}  // namespace kivhost
