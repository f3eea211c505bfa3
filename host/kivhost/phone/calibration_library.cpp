// Loading the calibration library ahead of the module and setting the outcomes it gives.
#include "phone/calibration_library.h"

#include <calib_stub.h>
#include <dlfcn.h>

#include <cstdio>

#include "common/errors.h"
#include "common/install_layout.h"

namespace kivhost {

std::string calibration_library_path(const std::string &choice) {
    if (choice == "none") return "";
    if (choice == "default") return in_lib_dir(KIVHOST_CALIB_LIBRARY);
    if (choice == "nosym") return in_lib_dir(KIVHOST_CALIB_NOSYM_LIBRARY);
    // A bare name would send dlopen searching the library path; the user meant this file.
    return choice.find('/') == std::string::npos ? "./" + choice : choice;
}

template <typename Fn>
static Fn *control(void *handle, const char *name) {
    return reinterpret_cast<Fn *>(dlsym(handle, name));
}

std::string offer_calibration_library(const CalibrationSetup &setup) {
    std::string path = calibration_library_path(setup.choice);
    if (path.empty()) return "none";
    // Kept open for the life of the process, as the module keeps it.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        throw InputError("cannot load calibration library '" + path + "': " +
                         (error ? error : "unknown error"));
    }
    // A vendor's real library has none of these; it then gives whatever it gives.
    auto reset = control<decltype(calib_stub_reset)>(handle, "calib_stub_reset");
    auto set_null = control<decltype(calib_stub_set_methods_null)>(handle, "calib_stub_set_methods_null");
    auto set_outcome = control<decltype(calib_stub_set_outcome)>(handle, "calib_stub_set_outcome");
    if (reset) reset();
    if (setup.methods_null) {
        if (set_null)
            set_null(true);
        else
            std::fprintf(stderr, "kivhost: note: %s cannot be told to publish no methods; "
                                 "methods_null is not applied\n", path.c_str());
    }
    if (!setup.outcomes.empty()) {
        if (set_outcome) {
            for (const auto &[type, result] : setup.outcomes) set_outcome(type, result);
        } else {
            std::fprintf(stderr, "kivhost: note: %s cannot be told its outcomes; the profile's "
                                 "calibration outcomes are not applied\n", path.c_str());
        }
    }
    return path;
}

}  // namespace kivhost
