// Platform stand-in libhardware.so: hw_get_module and hw_get_module_by_class load a HAL shared
// library and take its hw_module_t from "HMI", as Android's libhardware does. Where it looks:
// see hw_stub.h.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#pragma GCC visibility push(default)
#include <hardware/hardware.h>

#include "hw_stub.h"
#pragma GCC visibility pop

// Plain C runtime only (no libstdc++), so that the library needs nothing but libc and libdl.
namespace {

constexpr const char kDefaultVariant[] = "sim";
constexpr const char kDefaultSubdir[] = "hw";

// settings_mu guards the two overrides. It is never held across dlopen, so a HAL's
// constructor may call back into the hw_stub_* functions.
pthread_mutex_t settings_mu = PTHREAD_MUTEX_INITIALIZER;
char search_dir[PATH_MAX];  // empty: not set
char variant[NAME_MAX + 1];  // empty: not set

std::atomic<int> lookup_error{0};
std::atomic<int> lookup_count{0};

void copy_setting(char *to, size_t size, const char *from) {
    pthread_mutex_lock(&settings_mu);
    if (from == nullptr) {
        to[0] = '\0';
    } else {
        snprintf(to, size, "%s", from);
    }
    pthread_mutex_unlock(&settings_mu);
}

// Copies the override if set, else the environment variable if set and not empty.
// Returns false when neither is there.
bool read_setting(const char *setting, const char *env_name, char *out, size_t size) {
    pthread_mutex_lock(&settings_mu);
    bool set = setting[0] != '\0';
    if (set) snprintf(out, size, "%s", setting);
    pthread_mutex_unlock(&settings_mu);
    if (set) return true;
    const char *env = getenv(env_name);
    if (env != nullptr && env[0] != '\0') {
        snprintf(out, size, "%s", env);
        return true;
    }
    return false;
}

// "hw" in the directory that holds this very library.
void default_dir(char *out, size_t size) {
    Dl_info info;
    const char *self = nullptr;
    if (dladdr(reinterpret_cast<void *>(&hw_get_module), &info) != 0) self = info.dli_fname;
    const char *slash = self != nullptr ? strrchr(self, '/') : nullptr;
    if (slash == nullptr) {
        snprintf(out, size, "%s", kDefaultSubdir);
    } else {
        snprintf(out, size, "%.*s/%s", static_cast<int>(slash - self), self, kDefaultSubdir);
    }
}

bool debug_wanted() {
    const char *debug = getenv("KIV_HW_DEBUG");
    return debug != nullptr && debug[0] != '\0';
}

void debug_line(const char *path, const char *what) {
    if (debug_wanted()) fprintf(stderr, "libhardware: %s: %s\n", path, what);
}

}  // namespace

// The library of a module "<class_id>" or "<class_id>.<inst>"; its record's id must be class_id.
extern "C" int hw_get_module_by_class(const char *class_id, const char *inst, const hw_module_t **module) {
    lookup_count.fetch_add(1);
    int fault = lookup_error.load();
    if (fault != 0) return fault;
    if (class_id == nullptr || module == nullptr) return -EINVAL;
    char id[NAME_MAX + 1];
    int id_length = inst != nullptr ? snprintf(id, sizeof id, "%s.%s", class_id, inst)
                                    : snprintf(id, sizeof id, "%s", class_id);
    if (id_length < 0 || static_cast<size_t>(id_length) >= sizeof id) {
        debug_line(class_id, "module name too long");
        return -EINVAL;
    }

    char dir[PATH_MAX];
    char name[NAME_MAX + 1];
    if (!read_setting(search_dir, "KIV_HAL_DIR", dir, sizeof dir)) default_dir(dir, sizeof dir);
    if (!read_setting(variant, "KIV_HAL_VARIANT", name, sizeof name)) {
        snprintf(name, sizeof name, "%s", kDefaultVariant);
    }
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s.%s.so", dir, id, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        debug_line(id, "path too long");
        return -EINVAL;
    }
    if (access(path, R_OK) != 0) {
        debug_line(path, strerror(errno));
        return -ENOENT;
    }

    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        debug_line(path, error != nullptr ? error : "dlopen failed");
        return -EINVAL;
    }
    const hw_module_t *hmi =
        static_cast<const hw_module_t *>(dlsym(handle, HAL_MODULE_INFO_SYM_AS_STR));
    const char *problem = nullptr;
    if (hmi == nullptr) {
        problem = "no symbol " HAL_MODULE_INFO_SYM_AS_STR;
    } else if (hmi->tag != HARDWARE_MODULE_TAG) {
        problem = "tag is not HWMT";
    } else if (hmi->id == nullptr || strcmp(hmi->id, class_id) != 0) {
        problem = "module id does not match";
    }
    if (problem != nullptr) {
        debug_line(path, problem);
        dlclose(handle);
        return -EINVAL;
    }
    // As on the platform the library stays loaded for good. Unlike the platform, hmi->dso is
    // not written: a HAL may keep its record in read-only memory here.
    if (debug_wanted()) {
        char versions[64];
        snprintf(versions, sizeof versions, "loaded, module API %u.%u", hmi->version_major >> 8,
                 hmi->version_major & 0xffu);
        debug_line(path, versions);
    }
    *module = hmi;
    return 0;
}

extern "C" int hw_get_module(const char *id, const hw_module_t **module) {
    return hw_get_module_by_class(id, nullptr, module);
}

extern "C" void hw_stub_set_lookup_error(int error) { lookup_error.store(error); }

extern "C" void hw_stub_set_search_dir(const char *dir) {
    copy_setting(search_dir, sizeof search_dir, dir);
}

extern "C" void hw_stub_set_variant(const char *name) {
    copy_setting(variant, sizeof variant, name);
}

extern "C" int hw_stub_lookup_count(void) { return lookup_count.load(); }

extern "C" void hw_stub_reset(void) {
    lookup_error.store(0);
    copy_setting(search_dir, sizeof search_dir, nullptr);
    copy_setting(variant, sizeof variant, nullptr);
    lookup_count.store(0);
}
