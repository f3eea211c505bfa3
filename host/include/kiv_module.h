// The module descriptor and entry-point table that the factory host reads from a test module.
// The host reads and writes this record in memory, so its 32-bit layout is fixed.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

using kiv_params_t = std::unordered_map<std::string, std::string>;

// Declared ahead because the two records refer to each other: the entry points take a descriptor
// pointer, and the descriptor holds a pointer to the entry points.
struct kiv_module_t;

typedef int (*kiv_print_callback_t)(const char *module, const char *subcmd, const char *result,
                                    int length, int type);

// Member order is part of the layout: the assertion below checks only the total size, so two
// swapped entry points would still compile.
struct kiv_module_methods_t {
    int (*module_init)(const kiv_module_t *module, kiv_params_t &params);
    int (*module_deinit)(const kiv_module_t *module);
    int (*module_run)(const kiv_module_t *module, const char *subcmd, kiv_params_t &params);
    int (*module_stop)(const kiv_module_t *module);
};

struct kiv_module_t {
    int32_t version;
    const char *name;
    const char *author;
    const kiv_module_methods_t *methods;
    uintptr_t host_handle;
    // Read together with extra_command_count: the host's listing takes a null array as no entries,
    // whatever the count, and shows a null entry as "(null)".
    const char **extra_commands;
    int32_t extra_command_count;
    kiv_print_callback_t print_callback;
    pthread_t worker_thread;
};

// The version of the descriptor this host understands.
constexpr int32_t KIV_MODULE_VERSION = 1;

#if UINTPTR_MAX == 0xffffffffu
// These checks apply only where pointers are 32 bits wide; in a 64-bit build name would already
// sit at offset 8. Nine words of 4 bytes give the 36 checked last.
static_assert(sizeof(kiv_module_methods_t) == 16, "methods table is four 32-bit pointers");
static_assert(offsetof(kiv_module_t, version) == 0, "descriptor layout");
static_assert(offsetof(kiv_module_t, name) == 4, "descriptor layout");
static_assert(offsetof(kiv_module_t, author) == 8, "descriptor layout");
static_assert(offsetof(kiv_module_t, methods) == 12, "descriptor layout");
static_assert(offsetof(kiv_module_t, host_handle) == 16, "descriptor layout");
static_assert(offsetof(kiv_module_t, extra_commands) == 20, "descriptor layout");
static_assert(offsetof(kiv_module_t, extra_command_count) == 24, "descriptor layout");
static_assert(offsetof(kiv_module_t, print_callback) == 28, "descriptor layout");
static_assert(offsetof(kiv_module_t, worker_thread) == 32, "descriptor layout");
static_assert(sizeof(pthread_t) == 4, "the host keeps a 32-bit thread id");
static_assert(sizeof(kiv_module_t) == 36, "descriptor is nine 32-bit words");
#endif
