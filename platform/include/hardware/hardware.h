/* Hardware module records of the Android platform, declared from their published layout.
   C11 or C++: vendor HALs and host libraries in either language include it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KIV_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define KIV_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define HARDWARE_MAKE_TAG(a, b, c, d) \
    (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))
#define HARDWARE_MODULE_TAG HARDWARE_MAKE_TAG('H', 'W', 'M', 'T')
#define HARDWARE_DEVICE_TAG HARDWARE_MAKE_TAG('H', 'W', 'D', 'T')

#define HAL_MODULE_INFO_SYM HMI
#define HAL_MODULE_INFO_SYM_AS_STR "HMI"

typedef struct hw_module_t hw_module_t;
typedef struct hw_device_t hw_device_t;
typedef struct hw_module_methods_t hw_module_methods_t;

struct hw_module_methods_t {
    int (*open)(const hw_module_t *module, const char *id, hw_device_t **device);
};

struct hw_module_t {
    uint32_t tag;
    uint16_t module_api_version;
    uint16_t hal_api_version;
    const char *id;
    const char *name;
    const char *author;
    hw_module_methods_t *methods;
    void *dso;
#ifdef __LP64__
    uint64_t reserved[32 - 7];
#else
    uint32_t reserved[32 - 7];
#endif
};

struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    hw_module_t *module;
#ifdef __LP64__
    uint64_t reserved[12];
#else
    uint32_t reserved[12];
#endif
    int (*close)(hw_device_t *device);
};

int hw_get_module(const char *id, const hw_module_t **module);

#ifdef __cplusplus
}
#endif

#ifdef __LP64__
KIV_STATIC_ASSERT(sizeof(hw_module_t) == 248, "hw_module_t layout");
KIV_STATIC_ASSERT(offsetof(hw_module_t, name) == 16 && offsetof(hw_module_t, author) == 24, "hw_module_t");
KIV_STATIC_ASSERT(offsetof(hw_module_t, methods) == 32 && offsetof(hw_module_t, dso) == 40, "hw_module_t");
KIV_STATIC_ASSERT(offsetof(hw_module_t, reserved) == 48, "hw_module_t layout");
KIV_STATIC_ASSERT(sizeof(hw_device_t) == 120 && offsetof(hw_device_t, close) == 112, "hw_device_t");
KIV_STATIC_ASSERT(offsetof(hw_device_t, reserved) == 16, "hw_device_t layout");
#else
KIV_STATIC_ASSERT(sizeof(hw_module_t) == 128, "hw_module_t layout");
KIV_STATIC_ASSERT(offsetof(hw_module_t, name) == 12 && offsetof(hw_module_t, author) == 16, "hw_module_t");
KIV_STATIC_ASSERT(offsetof(hw_module_t, methods) == 20 && offsetof(hw_module_t, dso) == 24, "hw_module_t");
KIV_STATIC_ASSERT(offsetof(hw_module_t, reserved) == 28, "hw_module_t layout");
KIV_STATIC_ASSERT(sizeof(hw_device_t) == 64 && offsetof(hw_device_t, close) == 60, "hw_device_t");
KIV_STATIC_ASSERT(offsetof(hw_device_t, reserved) == 12, "hw_device_t layout");
#endif
KIV_STATIC_ASSERT(offsetof(hw_module_t, module_api_version) == 4, "hw_module_t layout");
KIV_STATIC_ASSERT(offsetof(hw_module_t, hal_api_version) == 6, "hw_module_t layout");
KIV_STATIC_ASSERT(offsetof(hw_module_t, id) == 8, "hw_module_t layout");
KIV_STATIC_ASSERT(offsetof(hw_device_t, version) == 4 && offsetof(hw_device_t, module) == 8, "hw_device_t");
