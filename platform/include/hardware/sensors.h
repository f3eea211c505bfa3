/* Sensors HAL records of the Android platform, declared from their published layout.
   C11 or C++, like <hardware/hardware.h>; KIV_PLATFORM_NAMES_ONLY leaves out our own names
   here too (the typedefs sensor_t, sensors_module_t and sensors_poll_device_t). */
#pragma once

#include <hardware/hardware.h>

#ifdef __cplusplus
#define KIV_SENSORS_LAYOUT_(cond, text) static_assert(cond, text)
#else
/* C11 spells the keyword _Static_assert; plain static_assert would need <assert.h> there. */
#define KIV_SENSORS_LAYOUT_(cond, text) _Static_assert(cond, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define SENSORS_HARDWARE_MODULE_ID "sensors"
/* The id that sensors_open and sensors_open_1 pass to the module's open; both generations of poll
   device are opened with it. */
#define SENSORS_HARDWARE_POLL "poll"

/* Versions of the sensors module and of the poll device it opens. A device below 1.0 is the
   legacy sensors_poll_device_t; from 1.0 on it is a sensors_poll_device_1 (batch from 1.0,
   flush from 1.1, inject_sensor_data and direct channels from 1.4). */
#define SENSORS_HEADER_VERSION 1
/* Uses the 16-bit form, 0x0001 here, because hw_module_t.module_api_version is a uint16_t. */
#define SENSORS_MODULE_API_VERSION_0_1 HARDWARE_MODULE_API_VERSION(0, 1)
/* Device versions use the 32-bit form: major in the top byte, then minor, then the header version.
   So 0.1 is 0x00010001 and 1.4 is 0x01040001, and a plain integer comparison orders them
   correctly. */
#define SENSORS_DEVICE_API_VERSION_0_1 HARDWARE_DEVICE_API_VERSION_2(0, 1, SENSORS_HEADER_VERSION)
#define SENSORS_DEVICE_API_VERSION_1_0 HARDWARE_DEVICE_API_VERSION_2(1, 0, SENSORS_HEADER_VERSION)
#define SENSORS_DEVICE_API_VERSION_1_1 HARDWARE_DEVICE_API_VERSION_2(1, 1, SENSORS_HEADER_VERSION)
#define SENSORS_DEVICE_API_VERSION_1_2 HARDWARE_DEVICE_API_VERSION_2(1, 2, SENSORS_HEADER_VERSION)
#define SENSORS_DEVICE_API_VERSION_1_3 HARDWARE_DEVICE_API_VERSION_2(1, 3, SENSORS_HEADER_VERSION)
#define SENSORS_DEVICE_API_VERSION_1_4 HARDWARE_DEVICE_API_VERSION_2(1, 4, SENSORS_HEADER_VERSION)

/* Sensor types: members of an enumeration, as on the platform (so never tested with #ifdef).
   Vendor types lie above SENSOR_TYPE_DEVICE_PRIVATE_BASE. */
enum {
    /* An event record filled with zeros has this type too, so test meta_data.what before treating
       it as a finished flush. */
    SENSOR_TYPE_META_DATA = 0,
    SENSOR_TYPE_ACCELEROMETER = 1,
    SENSOR_TYPE_MAGNETIC_FIELD = 2,
    SENSOR_TYPE_ORIENTATION = 3,
    SENSOR_TYPE_GYROSCOPE = 4,
    SENSOR_TYPE_LIGHT = 5,
    SENSOR_TYPE_PRESSURE = 6,
    SENSOR_TYPE_TEMPERATURE = 7,
    SENSOR_TYPE_PROXIMITY = 8,
    SENSOR_TYPE_GRAVITY = 9,
    SENSOR_TYPE_LINEAR_ACCELERATION = 10,
    SENSOR_TYPE_ROTATION_VECTOR = 11,
    SENSOR_TYPE_RELATIVE_HUMIDITY = 12,
    SENSOR_TYPE_AMBIENT_TEMPERATURE = 13,
    SENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED = 14,
    SENSOR_TYPE_GAME_ROTATION_VECTOR = 15,
    SENSOR_TYPE_GYROSCOPE_UNCALIBRATED = 16,
    SENSOR_TYPE_SIGNIFICANT_MOTION = 17,
    SENSOR_TYPE_STEP_DETECTOR = 18,
    SENSOR_TYPE_STEP_COUNTER = 19,
    SENSOR_TYPE_GEOMAGNETIC_ROTATION_VECTOR = 20,
    SENSOR_TYPE_HEART_RATE = 21,
    SENSOR_TYPE_TILT_DETECTOR = 22,
    SENSOR_TYPE_WAKE_GESTURE = 23,
    SENSOR_TYPE_GLANCE_GESTURE = 24,
    SENSOR_TYPE_PICK_UP_GESTURE = 25,
    SENSOR_TYPE_WRIST_TILT_GESTURE = 26,
    SENSOR_TYPE_DEVICE_ORIENTATION = 27,
    SENSOR_TYPE_POSE_6DOF = 28,
    SENSOR_TYPE_STATIONARY_DETECT = 29,
    SENSOR_TYPE_MOTION_DETECT = 30,
    SENSOR_TYPE_HEART_BEAT = 31,
    SENSOR_TYPE_DYNAMIC_SENSOR_META = 32,
    SENSOR_TYPE_ADDITIONAL_INFO = 33,
    SENSOR_TYPE_LOW_LATENCY_OFFBODY_DETECT = 34,
    SENSOR_TYPE_ACCELEROMETER_UNCALIBRATED = 35,
    /* This is 65536; SENSOR_TYPE_HALL in <hardware/vorn_sensors.h>, 33171016, lies above it. */
    SENSOR_TYPE_DEVICE_PRIVATE_BASE = 0x10000,
};

/* The accuracy in sensors_vec_t.status. */
enum {
    /* The one negative value, and the reason sensors_vec_t.status is signed: read as a uint8_t it
       would be 255 and pass for better than high accuracy. */
    SENSOR_STATUS_NO_CONTACT = -1,
    SENSOR_STATUS_UNRELIABLE = 0,
    SENSOR_STATUS_ACCURACY_LOW = 1,
    SENSOR_STATUS_ACCURACY_MEDIUM = 2,
    SENSOR_STATUS_ACCURACY_HIGH = 3,
};

/* meta_data.what of a SENSOR_TYPE_META_DATA event (its handle is 0; meta_data.sensor is the
   flushed sensor's handle). */
enum {
    META_DATA_FLUSH_COMPLETE = 1,
};

struct sensor_t {
    const char *name;
    const char *vendor;
    int version;
    int handle;
    int type;
    float maxRange;
    float resolution;
    float power;
    /* In microseconds, while setDelay and batch take nanoseconds: 10000 here is a period of
       10000000 there. */
    int32_t minDelay;
    uint32_t fifoReservedEventCount;
    uint32_t fifoMaxEventCount;
    const char *stringType;
    const char *requiredPermission;
#ifdef __LP64__
    int64_t maxDelay;
    uint64_t flags;
#else
    /* Only 32 bits wide in this build, so widen it before converting to nanoseconds: 5000000 us
       times 1000 does not fit an int32_t. */
    int32_t maxDelay;
    uint32_t flags;
#endif
    void *reserved[2];
};

/* A three-axis reading with its accuracy. */
typedef struct {
    /* Three views of the same 12 bytes: v[0], x and azimuth are one float, and so on up to v[2], z
       and roll. */
    union {
        float v[3];
        struct {
            float x;
            float y;
            float z;
        };
        struct {
            float azimuth;
            float pitch;
            float roll;
        };
    };
    /* Lies on the same bytes as data[3] of the event, so it is an accuracy only for types that
       report a sensors_vec_t. A type that puts a fourth float into data has part of that number
       here. */
    int8_t status;
    uint8_t reserved[3];
} sensors_vec_t;

/* An uncalibrated three-axis reading and the bias that calibration would take off it. */
typedef struct {
    union {
        float uncalib[3];
        struct {
            float x_uncalib;
            float y_uncalib;
            float z_uncalib;
        };
    };
    /* Follows the reading directly, so in the event's data array the reading is data[0] to data[2]
       and the bias data[3] to data[5]. A reading of 0.5 with a bias of 0.1 stands for a calibrated
       0.4. */
    union {
        float bias[3];
        struct {
            float x_bias;
            float y_bias;
            float z_bias;
        };
    };
} uncalibrated_event_t;

typedef struct meta_data_event {
    int32_t what;
    /* For a flush of handle 7 the event itself has sensor 0 and type 0, and the 7 is found here.
       Both fields are integers, so they must not be read through the float data. */
    int32_t sensor;
} meta_data_event_t;

/* One frame of additional information about a sensor (SENSOR_TYPE_ADDITIONAL_INFO). */
typedef struct {
    int32_t type;
    int32_t serial;
    /* 14 values of 4 bytes after the two 4-byte fields make 64 bytes, exactly the size of the
       event's data[16]. */
    union {
        int32_t data_int32[14];
        float data_float[14];
    };
} additional_info_event_t;

/* The element of the array that poll fills. It holds fixed-width fields and no pointers, which
   gives it the same 104 bytes on 32-bit and 64-bit builds. The type field decides which member of
   the union may be read. */
typedef struct sensors_event_t {
    int32_t version;
    int32_t sensor;
    int32_t type;
    /* Fills bytes 12 to 15, so that the 64-bit timestamp starts at 16 without hidden padding. */
    int32_t reserved0;
    int64_t timestamp;
    union {
        union {
            float data[16];
            sensors_vec_t acceleration;
            sensors_vec_t magnetic;
            sensors_vec_t orientation;
            sensors_vec_t gyro;
            float temperature;
            float distance;
            float light;
            float pressure;
            float relative_humidity;
            uncalibrated_event_t uncalibrated_gyro;
            uncalibrated_event_t uncalibrated_magnetic;
            uncalibrated_event_t uncalibrated_accelerometer;
            meta_data_event_t meta_data;
            additional_info_event_t additional_info;
        };
        /* Named, unlike the unions around it, because its data member would otherwise clash with
           the float data above. */
        union {
            uint64_t data[8];
            /* A 64-bit integer count; reading data[0] instead would take half of its bytes as a
               float. */
            uint64_t step_counter;
        } u64;
    };
    uint32_t flags;
    uint32_t reserved1[3];
} sensors_event_t;

struct sensors_module_t {
    /* Must stay first: the hw_module_t that hw_get_module hands back is the start of this record,
       and a cast between the two pointers relies on it. */
    struct hw_module_t common;
    /* Returns the number of sensors and hands the array back through list. The simulated HAL can
       return a count with a null list, so check both. Its array belongs to the HAL and lasts until
       the second configure after the call. */
    int (*get_sensors_list)(struct sensors_module_t *module, struct sensor_t const **list);
    int (*set_operation_mode)(unsigned int mode);
};

/* The legacy poll device (below version 1.0). */
struct sensors_poll_device_t {
    /* Must stay first, since sensors_open receives the device through a cast to hw_device_t. */
    struct hw_device_t common;
    int (*activate)(struct sensors_poll_device_t *dev, int sensor_handle, int enabled);
    int (*setDelay)(struct sensors_poll_device_t *dev, int sensor_handle, int64_t sampling_period_ns);
    /* Writes at most count events to data and returns how many, or a negative error code. A result
       of 0 is possible and leaves nothing in data to read. */
    int (*poll)(struct sensors_poll_device_t *dev, sensors_event_t *data, int count);
};

/* Direct report channels of a 1.4 device; their records are not used here. */
struct sensors_direct_mem_t;
/* Both records stay incomplete, which is enough for the pointers below. They have to be declared
   before the prototypes: in C, a struct first named in a parameter list is a separate type, local
   to that prototype. */
struct sensors_direct_cfg_t;

/* The poll device from version 1.0 on: the legacy record, then batching and the rest. It can be
   used as a sensors_poll_device_t; setDelay may be null (periods come through batch). */
typedef struct sensors_poll_device_1 {
    /* v0 and the unnamed struct cover the same bytes. Callers can write dev->activate directly,
       yet its first argument is the legacy type, so they pass &dev->v0. A change to one copy must
       be made in the other. */
    union {
        struct sensors_poll_device_t v0;
        struct {
            struct hw_device_t common;
            int (*activate)(struct sensors_poll_device_t *dev, int sensor_handle, int enabled);
            int (*setDelay)(struct sensors_poll_device_t *dev, int sensor_handle,
                            int64_t sampling_period_ns);
            int (*poll)(struct sensors_poll_device_t *dev, sensors_event_t *data, int count);
        };
    };
    /* Lies just past the end of the legacy record, so check common.version before reading it: on a
       device below 1.0 this would read beyond the device's own record. Both times are in
       nanoseconds. */
    int (*batch)(struct sensors_poll_device_1 *dev, int sensor_handle, int flags,
                 int64_t sampling_period_ns, int64_t max_report_latency_ns);
    /* The return value only tells whether the request was accepted; completion arrives later
       through poll as a META_DATA_FLUSH_COMPLETE event. */
    int (*flush)(struct sensors_poll_device_1 *dev, int sensor_handle);
    int (*inject_sensor_data)(struct sensors_poll_device_1 *dev, const sensors_event_t *data);
    int (*register_direct_channel)(struct sensors_poll_device_1 *dev,
                                   const struct sensors_direct_mem_t *mem, int channel_handle);
    int (*config_direct_report)(struct sensors_poll_device_1 *dev, int sensor_handle,
                                int channel_handle, const struct sensors_direct_cfg_t *config);
    void (*reserved_procs[5])(void);
} sensors_poll_device_1_t;

/* Takes the hw_module_t from hw_get_module and passes on the result of the module's open. The cast
   holds because common is the first member of the device. The simulated HAL can return 0 with a
   null device, so check the pointer as well as the result. */
static inline int sensors_open(const struct hw_module_t *module,
                               struct sensors_poll_device_t **device) {
    return module->methods->open(module, SENSORS_HARDWARE_POLL, (struct hw_device_t **)device);
}

/* Reads the close entry from the device itself, so device must not be null, and it must not be
   used after the call. */
static inline int sensors_close(struct sensors_poll_device_t *device) {
    return device->common.close(&device->common);
}

/* Makes the same call as sensors_open and differs only in the pointer type. It does not look at
   the version, so a legacy device comes back under this type too; compare common.version with
   SENSORS_DEVICE_API_VERSION_1_0 before using batch or anything after it. */
static inline int sensors_open_1(const struct hw_module_t *module,
                                 sensors_poll_device_1_t **device) {
    return module->methods->open(module, SENSORS_HARDWARE_POLL, (struct hw_device_t **)device);
}

static inline int sensors_close_1(sensors_poll_device_1_t *device) {
    return device->common.close(&device->common);
}

#ifndef KIV_PLATFORM_NAMES_ONLY
/* C needs these to use the names without "struct"; in C++ the tags already serve as type names. */
typedef struct sensor_t sensor_t;
typedef struct sensors_module_t sensors_module_t;
typedef struct sensors_poll_device_t sensors_poll_device_t;
#endif

#ifdef __cplusplus
}
#endif

/* Picks the expected offset by pointer size inside the assertion, since the preprocessor cannot
   evaluate sizeof. It writes "struct record", so it works only for records with a tag; the
   untagged typedefs are checked directly below. */
#define KIV_OFFSET_(record, field, at32, at64) \
    KIV_SENSORS_LAYOUT_(offsetof(struct record, field) == (sizeof(void *) == 8 ? (at64) : (at32)), \
                        #record "." #field " offset")
#define KIV_SIZE_(record, size32, size64) \
    KIV_SENSORS_LAYOUT_(sizeof(struct record) == (sizeof(void *) == 8 ? (size64) : (size32)), \
                        #record " size")

/* 24 bytes of header, 64 of data, 4 of flags and 12 reserved make 104, a multiple of 8, so arrays
   have no gaps. */
KIV_SIZE_(sensors_event_t, 104, 104);
KIV_OFFSET_(sensors_event_t, sensor, 4, 4);
KIV_OFFSET_(sensors_event_t, type, 8, 8);
KIV_OFFSET_(sensors_event_t, reserved0, 12, 12);
KIV_OFFSET_(sensors_event_t, timestamp, 16, 16);
KIV_OFFSET_(sensors_event_t, data, 24, 24);
KIV_OFFSET_(sensors_event_t, acceleration, 24, 24);
KIV_OFFSET_(sensors_event_t, gyro, 24, 24);
KIV_OFFSET_(sensors_event_t, light, 24, 24);
KIV_OFFSET_(sensors_event_t, uncalibrated_accelerometer, 24, 24);
KIV_OFFSET_(sensors_event_t, meta_data, 24, 24);
KIV_OFFSET_(sensors_event_t, additional_info, 24, 24);
KIV_OFFSET_(sensors_event_t, u64, 24, 24);
KIV_OFFSET_(sensors_event_t, flags, 88, 88);
KIV_OFFSET_(sensors_event_t, reserved1, 92, 92);
#ifdef __cplusplus
/* Holds where int64_t is aligned to 8 bytes, as in the 32-bit ARM ABI; another alignment stops the
   build here. */
KIV_SENSORS_LAYOUT_(alignof(sensors_event_t) == 8, "sensors_event_t alignment");
#else
KIV_SENSORS_LAYOUT_(_Alignof(sensors_event_t) == 8, "sensors_event_t alignment");
#endif
KIV_SENSORS_LAYOUT_(sizeof(sensors_vec_t) == 16 && offsetof(sensors_vec_t, status) == 12,
                    "sensors_vec_t layout");
KIV_SENSORS_LAYOUT_(offsetof(sensors_vec_t, z) == 8 && offsetof(sensors_vec_t, roll) == 8,
                    "sensors_vec_t layout");
KIV_SENSORS_LAYOUT_(sizeof(uncalibrated_event_t) == 24 && offsetof(uncalibrated_event_t, bias) == 12 &&
                        offsetof(uncalibrated_event_t, z_bias) == 20,
                    "uncalibrated_event_t layout");
KIV_SENSORS_LAYOUT_(sizeof(meta_data_event_t) == 8 && offsetof(meta_data_event_t, sensor) == 4,
                    "meta_data_event_t layout");
KIV_SENSORS_LAYOUT_(sizeof(additional_info_event_t) == 64 &&
                        offsetof(additional_info_event_t, serial) == 4 &&
                        offsetof(additional_info_event_t, data_float) == 8,
                    "additional_info_event_t layout");

KIV_SIZE_(sensor_t, 68, 104);
KIV_OFFSET_(sensor_t, vendor, 4, 8);
KIV_OFFSET_(sensor_t, version, 8, 16);
KIV_OFFSET_(sensor_t, handle, 12, 20);
KIV_OFFSET_(sensor_t, type, 16, 24);
KIV_OFFSET_(sensor_t, maxRange, 20, 28);
KIV_OFFSET_(sensor_t, resolution, 24, 32);
KIV_OFFSET_(sensor_t, power, 28, 36);
KIV_OFFSET_(sensor_t, minDelay, 32, 40);
KIV_OFFSET_(sensor_t, fifoReservedEventCount, 36, 44);
KIV_OFFSET_(sensor_t, fifoMaxEventCount, 40, 48);
/* On 64-bit, fifoMaxEventCount ends at 52 and the pointer is aligned up to 56, leaving 4 bytes of
   padding. On 32-bit it follows at 44 with no gap. */
KIV_OFFSET_(sensor_t, stringType, 44, 56);
KIV_OFFSET_(sensor_t, requiredPermission, 48, 64);
KIV_OFFSET_(sensor_t, maxDelay, 52, 72);
KIV_OFFSET_(sensor_t, flags, 56, 80);
KIV_OFFSET_(sensor_t, reserved, 60, 88);

KIV_SIZE_(sensors_module_t, 136, 264);
/* Equal to the size of hw_module_t, 128 or 248: the sensors entries start right where the common
   record ends. */
KIV_OFFSET_(sensors_module_t, get_sensors_list, 128, 248);
KIV_OFFSET_(sensors_module_t, set_operation_mode, 132, 256);

KIV_SIZE_(sensors_poll_device_t, 76, 144);
KIV_OFFSET_(sensors_poll_device_t, activate, 64, 120);
KIV_OFFSET_(sensors_poll_device_t, setDelay, 68, 128);
KIV_OFFSET_(sensors_poll_device_t, poll, 72, 136);

KIV_SIZE_(sensors_poll_device_1, 116, 224);
KIV_OFFSET_(sensors_poll_device_1, v0, 0, 0);
KIV_OFFSET_(sensors_poll_device_1, common, 0, 0);
/* These three repeat the offsets of sensors_poll_device_t, so the build fails if the two copies in
   the union drift apart. */
KIV_OFFSET_(sensors_poll_device_1, activate, 64, 120);
KIV_OFFSET_(sensors_poll_device_1, setDelay, 68, 128);
KIV_OFFSET_(sensors_poll_device_1, poll, 72, 136);
KIV_OFFSET_(sensors_poll_device_1, batch, 76, 144);
KIV_OFFSET_(sensors_poll_device_1, flush, 80, 152);
KIV_OFFSET_(sensors_poll_device_1, inject_sensor_data, 84, 160);
KIV_OFFSET_(sensors_poll_device_1, register_direct_channel, 88, 168);
KIV_OFFSET_(sensors_poll_device_1, config_direct_report, 92, 176);
/* Five reserved pointers from here give the full size: 96 + 20 = 116 and 184 + 40 = 224. */
KIV_OFFSET_(sensors_poll_device_1, reserved_procs, 96, 184);

#undef KIV_SIZE_
#undef KIV_OFFSET_
#undef KIV_SENSORS_LAYOUT_
