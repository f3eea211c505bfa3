// Entry points of the simulated device that the HAL record of sensors.sim.so hands to the
// platform; they live in libsimdevice.so beside the state that tests script.
#pragma once

#include <hardware/sensors.h>

namespace sim::hal {

// hw_module_methods_t::open of the sensors module: only "poll" opens.
int open(const hw_module_t *module, const char *id, hw_device_t **device);

// sensors_module_t::get_sensors_list of the current configuration.
int get_sensors_list(sensors_module_t *module, const sensor_t **list);

// sensors_module_t::set_operation_mode: normal, or data injection on a 1.4 device.
int set_operation_mode(unsigned int mode);

}  // namespace sim::hal
