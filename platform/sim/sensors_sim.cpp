// The simulated sensors HAL as the platform loads it: the HMI record of sensors.sim.so. The
// device behind it lives in libsimdevice.so, where tests and the host program script it.
#include <hardware/sensors.h>

#include "sim_hal.h"

namespace {

hw_module_methods_t sim_methods = {sim::hal::open};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) sensors_module_t HMI = {
    {
        HARDWARE_MODULE_TAG,
        {SENSORS_MODULE_API_VERSION_0_1},  // the device's own version tells what it has
        {0},
        SENSORS_HARDWARE_MODULE_ID,
        "Simulated sensors",
        "kiv sensor team",
        &sim_methods,
        nullptr,
        {},
    },
    sim::hal::get_sensors_list,
    sim::hal::set_operation_mode,
};

}  // extern "C"
