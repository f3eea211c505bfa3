/* Sensors HAL records of the Android platform, declared from their published layout.
   C11 or C++, like <hardware/hardware.h>. */
#pragma once

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
#define SENSORS_HARDWARE_POLL "poll"

#define SENSOR_TYPE_ACCELEROMETER 1
#define SENSOR_TYPE_MAGNETIC_FIELD 2
#define SENSOR_TYPE_ORIENTATION 3
#define SENSOR_TYPE_GYROSCOPE 4
#define SENSOR_TYPE_LIGHT 5
#define SENSOR_TYPE_PRESSURE 6
#define SENSOR_TYPE_TEMPERATURE 7
#define SENSOR_TYPE_PROXIMITY 8
#define SENSOR_TYPE_GRAVITY 9
#define SENSOR_TYPE_LINEAR_ACCELERATION 10
#define SENSOR_TYPE_ROTATION_VECTOR 11
#define SENSOR_TYPE_RELATIVE_HUMIDITY 12
#define SENSOR_TYPE_AMBIENT_TEMPERATURE 13

typedef struct sensor_t sensor_t;
typedef struct sensors_event_t sensors_event_t;
typedef struct sensors_module_t sensors_module_t;
typedef struct sensors_poll_device_t sensors_poll_device_t;

struct sensor_t {
    const char *name;
    const char *vendor;
    int version;
    int handle;
    int type;
    float maxRange;
    float resolution;
    float power;
    int32_t minDelay;
    uint32_t fifoReservedEventCount;
    uint32_t fifoMaxEventCount;
    const char *stringType;
    const char *requiredPermission;
#ifdef __LP64__
    int64_t maxDelay;
    uint64_t flags;
#else
    int32_t maxDelay;
    uint32_t flags;
#endif
    void *reserved[2];
};

struct sensors_event_t {
    int32_t version;
    int32_t sensor;
    int32_t type;
    int32_t reserved0;
    int64_t timestamp;
    union {
        float data[16];
        uint64_t data_u64[8];
        int64_t data_i64[8];
    };
    uint32_t flags;
    uint32_t reserved1[3];
};

struct sensors_module_t {
    hw_module_t common;
    int (*get_sensors_list)(sensors_module_t *module, const sensor_t **list);
    int (*set_operation_mode)(unsigned int mode);
};

struct sensors_poll_device_t {
    hw_device_t common;
    int (*activate)(sensors_poll_device_t *dev, int sensor_handle, int enabled);
    int (*setDelay)(sensors_poll_device_t *dev, int sensor_handle, int64_t sampling_period_ns);
    int (*poll)(sensors_poll_device_t *dev, sensors_event_t *data, int count);
};

KIV_STATIC_ASSERT(sizeof(sensors_event_t) == 104, "sensors_event_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_event_t, sensor) == 4 && offsetof(sensors_event_t, type) == 8, "event");
KIV_STATIC_ASSERT(offsetof(sensors_event_t, reserved0) == 12, "sensors_event_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_event_t, timestamp) == 16 && offsetof(sensors_event_t, data) == 24, "event");
KIV_STATIC_ASSERT(offsetof(sensors_event_t, flags) == 88 && offsetof(sensors_event_t, reserved1) == 92, "event");

#ifdef __LP64__
KIV_STATIC_ASSERT(sizeof(sensor_t) == 104, "sensor_t layout");
KIV_STATIC_ASSERT(offsetof(sensor_t, vendor) == 8 && offsetof(sensor_t, version) == 16, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, handle) == 20 && offsetof(sensor_t, type) == 24, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, maxRange) == 28 && offsetof(sensor_t, resolution) == 32, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, power) == 36 && offsetof(sensor_t, minDelay) == 40, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, fifoReservedEventCount) == 44, "sensor_t layout");
KIV_STATIC_ASSERT(offsetof(sensor_t, fifoMaxEventCount) == 48 && offsetof(sensor_t, stringType) == 56, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, requiredPermission) == 64 && offsetof(sensor_t, maxDelay) == 72, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, flags) == 80 && offsetof(sensor_t, reserved) == 88, "sensor_t");
KIV_STATIC_ASSERT(sizeof(sensors_module_t) == 264, "sensors_module_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_module_t, get_sensors_list) == 248, "sensors_module_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_module_t, set_operation_mode) == 256, "sensors_module_t layout");
KIV_STATIC_ASSERT(sizeof(sensors_poll_device_t) == 144, "sensors_poll_device_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_poll_device_t, activate) == 120, "sensors_poll_device_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_poll_device_t, setDelay) == 128, "sensors_poll_device_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_poll_device_t, poll) == 136, "sensors_poll_device_t layout");
#else
KIV_STATIC_ASSERT(sizeof(sensor_t) == 68, "sensor_t layout");
KIV_STATIC_ASSERT(offsetof(sensor_t, vendor) == 4 && offsetof(sensor_t, version) == 8, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, handle) == 12 && offsetof(sensor_t, type) == 16, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, maxRange) == 20 && offsetof(sensor_t, resolution) == 24, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, power) == 28 && offsetof(sensor_t, minDelay) == 32, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, fifoReservedEventCount) == 36, "sensor_t layout");
KIV_STATIC_ASSERT(offsetof(sensor_t, fifoMaxEventCount) == 40 && offsetof(sensor_t, stringType) == 44, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, requiredPermission) == 48 && offsetof(sensor_t, maxDelay) == 52, "sensor_t");
KIV_STATIC_ASSERT(offsetof(sensor_t, flags) == 56 && offsetof(sensor_t, reserved) == 60, "sensor_t");
KIV_STATIC_ASSERT(sizeof(sensors_module_t) == 136, "sensors_module_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_module_t, get_sensors_list) == 128, "sensors_module_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_module_t, set_operation_mode) == 132, "sensors_module_t layout");
KIV_STATIC_ASSERT(sizeof(sensors_poll_device_t) == 76, "sensors_poll_device_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_poll_device_t, activate) == 64, "sensors_poll_device_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_poll_device_t, setDelay) == 68, "sensors_poll_device_t layout");
KIV_STATIC_ASSERT(offsetof(sensors_poll_device_t, poll) == 72, "sensors_poll_device_t layout");
#endif

#ifdef __cplusplus
}
#endif
