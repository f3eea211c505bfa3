/* Hardware module records of the Android platform, declared from their published layout.
   C11 or C++: vendor HALs and host libraries in either language include it.

   Code that must also build against the platform's own headers uses only the platform's names.
   Compiled with KIV_PLATFORM_NAMES_ONLY, this header and <hardware/sensors.h> leave out every
   name of their own (KIV_STATIC_ASSERT, typedefs the platform does not have), so that such code
   can be checked here. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* The layout checks below use a macro of this header alone, removed at its end. */
#ifdef __cplusplus
#define KIV_HW_LAYOUT_(cond, text) static_assert(cond, text)
#else
#define KIV_HW_LAYOUT_(cond, text) _Static_assert(cond, text)
#endif

#ifndef KIV_PLATFORM_NAMES_ONLY
#ifdef __cplusplus
#define KIV_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define KIV_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define HARDWARE_MAKE_TAG(a, b, c, d) \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define HARDWARE_MODULE_TAG HARDWARE_MAKE_TAG('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG HARDWARE_MAKE_TAG('H', 'W', 'D', 'T')

/* Versions: major and minor in a 16-bit value, or with a header version in a 32-bit one. */
#define HARDWARE_MAKE_API_VERSION(maj, min) ((((maj) & 0xff) << 8) | ((min) & 0xff))
#define HARDWARE_MAKE_API_VERSION_2(maj, min, hdr) \
    ((((maj) & 0xff) << 24) | (((min) & 0xff) << 16) | ((hdr) & 0xffff))
#define HARDWARE_MODULE_API_VERSION(maj, min) HARDWARE_MAKE_API_VERSION(maj, min)
#define HARDWARE_MODULE_API_VERSION_2(maj, min, hdr) HARDWARE_MAKE_API_VERSION_2(maj, min, hdr)
#define HARDWARE_DEVICE_API_VERSION(maj, min) HARDWARE_MAKE_API_VERSION(maj, min)
#define HARDWARE_DEVICE_API_VERSION_2(maj, min, hdr) HARDWARE_MAKE_API_VERSION_2(maj, min, hdr)

#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

struct hw_module_t;
struct hw_device_t;

typedef struct hw_module_methods_t {
    int (*open)(const struct hw_module_t *module, const char *id, struct hw_device_t **device);
} hw_module_methods_t;

typedef struct hw_module_t {
    uint32_t tag;
    union {
        uint16_t module_api_version;
        uint16_t version_major;
    };
    union {
        uint16_t hal_api_version;
        uint16_t version_minor;
    };
    const char *id;
    const char *name;
    const char *author;
    struct hw_module_methods_t *methods;
    void *dso;
#ifdef __LP64__
    uint64_t reserved[32 - 7];
#else
    uint32_t reserved[32 - 7];
#endif
} hw_module_t;

typedef struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    struct hw_module_t *module;
#ifdef __LP64__
    uint64_t reserved[12];
#else
    uint32_t reserved[12];
#endif
    int (*close)(struct hw_device_t *device);
} hw_device_t;

/* Loads the HAL of a module id and hands back its record, 0 on success, a negative errno. */
int hw_get_module(const char *id, const struct hw_module_t **module);
/* The same for one instance of a class of modules ("audio", "primary"): the HAL of
   "<class_id>.<inst>", or of class_id alone when inst is null. */
int hw_get_module_by_class(const char *class_id, const char *inst, const struct hw_module_t **module);

#ifdef __cplusplus
}
#endif

#ifdef __LP64__
KIV_HW_LAYOUT_(sizeof(struct hw_module_t) == 248, "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, name) == 16 && offsetof(struct hw_module_t, author) == 24,
               "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, methods) == 32 && offsetof(struct hw_module_t, dso) == 40,
               "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, reserved) == 48, "hw_module_t layout");
KIV_HW_LAYOUT_(sizeof(struct hw_device_t) == 120 && offsetof(struct hw_device_t, close) == 112,
               "hw_device_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_device_t, reserved) == 16, "hw_device_t layout");
#else
KIV_HW_LAYOUT_(sizeof(struct hw_module_t) == 128, "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, name) == 12 && offsetof(struct hw_module_t, author) == 16,
               "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, methods) == 20 && offsetof(struct hw_module_t, dso) == 24,
               "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, reserved) == 28, "hw_module_t layout");
KIV_HW_LAYOUT_(sizeof(struct hw_device_t) == 64 && offsetof(struct hw_device_t, close) == 60,
               "hw_device_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_device_t, reserved) == 12, "hw_device_t layout");
#endif
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, module_api_version) == 4 &&
                   offsetof(struct hw_module_t, version_major) == 4,
               "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, hal_api_version) == 6 &&
                   offsetof(struct hw_module_t, version_minor) == 6,
               "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_module_t, id) == 8, "hw_module_t layout");
KIV_HW_LAYOUT_(offsetof(struct hw_device_t, version) == 4 && offsetof(struct hw_device_t, module) == 8,
               "hw_device_t layout");

#undef KIV_HW_LAYOUT_
