// The simulated sensors HAL as the platform loads it: the HMI record of sensors.sim.so. The
// device behind it lives in libsimdevice.so, where tests and the host program script it.
#include <hardware/sensors.h>

#include <cerrno>

#include "sim_hal.h"

namespace {

// Batching and data-injection modes do not exist on this device.
int set_operation_mode(unsigned int) { return -EINVAL; }

hw_module_methods_t sim_methods = {sim::hal::open};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) sensors_module_t HMI = {
    {
        HARDWARE_MODULE_TAG,
        1,  // module API 0.1: the plain poll device, no batching
        0,
        SENSORS_HARDWARE_MODULE_ID,
        "Simulated sensors",
        "kiv sensor team",
        &sim_methods,
        nullptr,
        {},
    },
    sim::hal::get_sensors_list,
    set_operation_mode,
};

}  // extern "C"
