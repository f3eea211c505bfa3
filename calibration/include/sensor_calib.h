/* Records shared between the sensor test module and the vendor's calibration library
   sensor_calibrate.so, which exports a calib_module_t under the symbol "sensorcali". C11 or C++. */
#pragma once

#include <hardware/sensors.h>

#include <stddef.h>
#include <stdint.h>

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
    int (*calibrate)(const sensor_t *sensor, calib_params_t *params);
};

struct calib_module_t {
    uint8_t common[20];  /* belongs to the library */
    const calib_methods_t *calib_methods;
};

#define CALIB_LIBRARY_NAME "sensor_calibrate.so"
#define CALIB_MODULE_SYMBOL "sensorcali"

KIV_STATIC_ASSERT(sizeof(calib_params_t) == 32, "calib_params_t layout");
KIV_STATIC_ASSERT(offsetof(calib_params_t, test_type) == 0, "calib_params_t layout");
KIV_STATIC_ASSERT(offsetof(calib_params_t, data_type) == 4, "calib_params_t layout");
KIV_STATIC_ASSERT(offsetof(calib_params_t, reserved) == 8, "calib_params_t layout");
#ifdef __LP64__
KIV_STATIC_ASSERT(offsetof(calib_module_t, calib_methods) == 24, "calib_module_t layout");
#else
KIV_STATIC_ASSERT(offsetof(calib_module_t, calib_methods) == 20, "calib_module_t layout");
#endif

#ifdef __cplusplus
}
#endif
