// Test main: preloads the calibration library variant this run is for, so that the module's
// dlopen("sensor_calibrate.so") finds it by its soname, then runs the tests.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char *variant = getenv("KIV_TEST_CALIB");
    std::string v = variant != nullptr ? variant : "good";
    const char *path = nullptr;
    if (v == "good") path = KIV_CALIB_DIR "/sensor_calibrate.so";
    if (v == "nosym") path = KIV_CALIB_NOSYM_DIR "/sensor_calibrate.so";
    if (path != nullptr && dlopen(path, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
        fprintf(stderr, "cannot preload %s: %s\n", path, dlerror());
        return 2;
    }
    return RUN_ALL_TESTS();
}
