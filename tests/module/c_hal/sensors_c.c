/* A small sensors HAL written in C11, as vendors write theirs: it proves that the contract
   headers build as C and that the module runs its board test on such a HAL. It uses only the
   platform's own names (struct sensor_t, not sensor_t), as code that must also build against
   the platform's headers does; CI compiles it with KIV_PLATFORM_NAMES_ONLY to hold that. */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */

#include <hardware/hardware.h>
#include <hardware/sensors.h>
#include <hardware/vorn_sensors.h>
#include <libkiv.h>
#include <sensor_calib.h>

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

_Static_assert(SENSOR_TYPE_HALL > SENSOR_TYPE_AMBIENT_TEMPERATURE, "vendor code beyond the platform's");
_Static_assert(sizeof(calib_params_t) == 32, "calibration records as C sees them");

enum { ACCEL_HANDLE = 1, HALL_HANDLE = 2, SENSOR_COUNT = 2 };

static const struct sensor_t sensor_list[SENSOR_COUNT] = {
    {.name = "C HAL Accelerometer", .vendor = "Vorn", .version = 1, .handle = ACCEL_HANDLE,
     .type = SENSOR_TYPE_ACCELEROMETER, .maxRange = 39.2f, .resolution = 0.01f,
     .minDelay = 1000, .maxDelay = 200000},
    {.name = "C HAL Hall", .vendor = "Vorn", .version = 1, .handle = HALL_HANDLE,
     .type = SENSOR_TYPE_HALL, .maxRange = 1.0f, .resolution = 1.0f},
};

/* Switched on by activate; read by poll, which may run on another thread. */
static volatile int accel_enabled;

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static int device_activate(struct sensors_poll_device_t *dev, int handle, int enabled) {
    (void)dev;
    if (handle == HALL_HANDLE) return 0;
    if (handle != ACCEL_HANDLE) return -EINVAL;
    __atomic_store_n(&accel_enabled, enabled != 0, __ATOMIC_RELEASE);
    return 0;
}

static int device_set_delay(struct sensors_poll_device_t *dev, int handle, int64_t period_ns) {
    (void)dev;
    (void)period_ns;
    return handle == ACCEL_HANDLE || handle == HALL_HANDLE ? 0 : -EINVAL;
}

/* One accelerometer reading every 5 ms while it is on; nothing otherwise. */
static int device_poll(struct sensors_poll_device_t *dev, sensors_event_t *data, int count) {
    (void)dev;
    if (data == NULL || count < 1) return -EINVAL;
    sleep_ms(5);
    if (!__atomic_load_n(&accel_enabled, __ATOMIC_ACQUIRE)) return 0;
    memset(data, 0, sizeof *data);
    data->version = (int32_t)sizeof(sensors_event_t);
    data->sensor = ACCEL_HANDLE;
    data->type = SENSOR_TYPE_ACCELEROMETER;
    data->data[0] = 0.1f;
    data->data[1] = -0.2f;
    data->data[2] = 9.81f;
    return 1;
}

static int device_close(struct hw_device_t *device) {
    (void)device;
    return 0;
}

static struct sensors_poll_device_t poll_device;

static int module_open(const struct hw_module_t *module, const char *id, struct hw_device_t **device) {
    if (id == NULL || device == NULL || strcmp(id, SENSORS_HARDWARE_POLL) != 0) return -EINVAL;
    poll_device.common.tag = HARDWARE_DEVICE_TAG;
    poll_device.common.version = SENSORS_DEVICE_API_VERSION_0_1;
    poll_device.common.module = (struct hw_module_t *)module;
    poll_device.common.close = device_close;
    poll_device.activate = device_activate;
    poll_device.setDelay = device_set_delay;
    poll_device.poll = device_poll;
    *device = &poll_device.common;
    return 0;
}

static int get_sensors_list(struct sensors_module_t *module, const struct sensor_t **list) {
    (void)module;
    *list = sensor_list;
    return SENSOR_COUNT;
}

static int set_operation_mode(unsigned int mode) {
    (void)mode;
    return -EINVAL;
}

static struct hw_module_methods_t methods = {.open = module_open};

__attribute__((visibility("default"))) struct sensors_module_t HAL_MODULE_INFO_SYM = {
    .common = {.tag = HARDWARE_MODULE_TAG,
               .module_api_version = SENSORS_MODULE_API_VERSION_0_1,
               .hal_api_version = 0,
               .id = SENSORS_HARDWARE_MODULE_ID,
               .name = "Sensors HAL in C",
               .author = "kiv sensor team",
               .methods = &methods},
    .get_sensors_list = get_sensors_list,
    .set_operation_mode = set_operation_mode,
};
