/* Records shared between the sensor test module and the vendor's calibration library
   sensor_calibrate.so, which exports a calib_module_t under the symbol "sensorcali". C11 or C++.
   It needs nothing of <hardware/sensors.h> but the platform's own names, so it builds against
   the platform's headers as well as against ours. */
#pragma once

#include <hardware/sensors.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define SENSOR_CALIB_LAYOUT_(cond, text) static_assert(cond, text)
#else
#define SENSOR_CALIB_LAYOUT_(cond, text) _Static_assert(cond, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct calib_params_t calib_params_t;
typedef struct calib_methods_t calib_methods_t;
typedef struct calib_module_t calib_module_t;

struct calib_params_t {
    int32_t test_type;
    int32_t data_type;
    uint8_t reserved[24];
};

struct calib_methods_t {
    int (*calibrate)(const struct sensor_t *sensor, calib_params_t *params);
};

struct calib_module_t {
    uint8_t common[20];  /* belongs to the library */
    const calib_methods_t *calib_methods;
};

#define CALIB_LIBRARY_NAME "sensor_calibrate.so"
#define CALIB_MODULE_SYMBOL "sensorcali"

SENSOR_CALIB_LAYOUT_(sizeof(calib_params_t) == 32, "calib_params_t layout");
SENSOR_CALIB_LAYOUT_(offsetof(calib_params_t, test_type) == 0, "calib_params_t layout");
SENSOR_CALIB_LAYOUT_(offsetof(calib_params_t, data_type) == 4, "calib_params_t layout");
SENSOR_CALIB_LAYOUT_(offsetof(calib_params_t, reserved) == 8, "calib_params_t layout");
SENSOR_CALIB_LAYOUT_(offsetof(calib_module_t, calib_methods) == (sizeof(void *) == 8 ? 24 : 20),
                     "calib_module_t layout");

#ifdef __cplusplus
}
#endif

#undef SENSOR_CALIB_LAYOUT_
