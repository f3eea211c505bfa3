// A tiny HAL for the libhardware.so tests: one hw_module_t under "HMI", made wrong on purpose
// by the build's definitions (tag, id, or no record at all).
#include <hardware/hardware.h>

#ifndef TEST_HAL_TAG
#define TEST_HAL_TAG HARDWARE_MODULE_TAG
#endif
#ifndef TEST_HAL_ID
#define TEST_HAL_ID "kivstubtest"
#endif
#ifdef TEST_HAL_NULL_ID
#define TEST_HAL_ID_VALUE nullptr
#else
#define TEST_HAL_ID_VALUE TEST_HAL_ID
#endif

extern "C" {
#ifndef TEST_HAL_NO_HMI
__attribute__((visibility("default"))) hw_module_t HMI = {
    TEST_HAL_TAG, {1}, {0}, TEST_HAL_ID_VALUE, "kiv stub test HAL " TEST_HAL_VARIANT, "kiv tests",
    nullptr, nullptr, {}};
#else
__attribute__((visibility("default"))) int not_a_hal_record = 1;
#endif
}
