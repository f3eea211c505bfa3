// Tests of the platform stand-in libhardware.so: where hw_get_module looks, what it accepts as
// a HAL, its result codes and its scripted lookup fault.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <hardware/hardware.h>

#include "hw_stub.h"

namespace {

// Checks how hw_get_module and its by-class variant choose a file, judge it and report the result.
// The stub's setters and three environment variables steer the lookup by directory, variant and
// debug output; all of them are process-wide, so the fixture restores them before and after each
// test. The library files used here are named from the id and the variant, as in
// kivstubtest.good.so, and most tests pick a variant, look it up, then compare the code and the
// returned record. Output is checked by redirecting file descriptors.
constexpr const char kTestId[] = "kivstubtest";

class HwGetModuleTest : public ::testing::Test {
protected:
    // The order matters: the reset also drops the search directory, so the directory has to be set
    // after it.
    void SetUp() override {
        restore_defaults();
        hw_stub_set_search_dir(STUB_TEST_HAL_DIR);
    }
    void TearDown() override { restore_defaults(); }

    static void restore_defaults() {
        hw_stub_reset();
        unsetenv("KIV_HAL_DIR");
        unsetenv("KIV_HAL_VARIANT");
        unsetenv("KIV_HW_DEBUG");
    }

    static int lookup(const hw_module_t **module) { return hw_get_module(kTestId, module); }

    // The HMI record of an already loaded file, to compare with what hw_get_module returned.
    static const void *loaded_hmi(const std::string &path) {
        // RTLD_NOLOAD gives a handle only if the file is already in the process, so this helper
        // cannot load it by itself and hide a lookup that did not. The handle still counts as a
        // reference, which the dlclose gives back; the address stays good only while something
        // else keeps the file loaded.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return nullptr;
        const void *hmi = dlsym(handle, "HMI");
        dlclose(handle);
        return hmi;
    }
};

// Everything a file descriptor received while the capture ran.
class FdCapture {
public:
    // Works on the descriptor, so it also catches output that bypasses stdio. Flushing first sends
    // text that was already buffered to the old target instead of into the capture.
    explicit FdCapture(int fd) : fd_(fd) {
        fflush(nullptr);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    // Ends the capture and returns its text. Call it once per object, because it closes both the
    // saved descriptor and the temporary file.
    std::string stop() {
        // Text still in stdio buffers must go out while the descriptor points at the file, or it
        // would end up in the restored target.
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        std::string text;
        // The redirected descriptor shares its file offset with file_, which now stands at the end
        // of the captured text.
        rewind(file_);
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        fclose(file_);
        return text;
    }

private:
    int fd_;
    FILE *file_;
    int saved_;
};

// The variant is both the middle part of the file name and the name of the test case, so it may
// hold only characters gtest accepts there.
struct LookupRow {
    const char *variant;
    int expected;
};

class HwGetModuleRowTest : public HwGetModuleTest,
                           public ::testing::WithParamInterface<LookupRow> {};

TEST_P(HwGetModuleRowTest, ResultForEachKindOfFile) {
    hw_stub_set_variant(GetParam().variant);
    const hw_module_t *module = nullptr;
    EXPECT_EQ(GetParam().expected, lookup(&module));
    if (GetParam().expected != 0) {
        EXPECT_EQ(nullptr, module);  // left untouched on failure
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HwGetModuleRowTest,
    ::testing::Values(LookupRow{"good", 0},           // tag HWMT, id matches
                      LookupRow{"absent", -ENOENT},   // no such file
                      LookupRow{"badtag", -EINVAL},   // tag HWDT
                      LookupRow{"badid", -EINVAL},    // id "kivother"
                      LookupRow{"nullid", -EINVAL},   // id null
                      LookupRow{"nohmi", -EINVAL},    // no HMI symbol
                      LookupRow{"notelf", -EINVAL}),  // dlopen fails
    [](const ::testing::TestParamInfo<LookupRow> &info) { return info.param.variant; });

// Equal addresses show that the caller gets the record inside the loaded file, not a copy of it.
TEST_F(HwGetModuleTest, ReturnsTheHmiRecordOfTheFileItLoaded) {
    hw_stub_set_variant("good");
    const hw_module_t *module = nullptr;
    ASSERT_EQ(0, lookup(&module));
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(HARDWARE_MODULE_TAG, module->tag);
    EXPECT_STREQ(kTestId, module->id);
    EXPECT_STREQ("kiv stub test HAL good", module->name);
    EXPECT_EQ(loaded_hmi(STUB_TEST_HAL_DIR "/kivstubtest.good.so"), module);
}

TEST_F(HwGetModuleTest, DefaultIsVariantSimInHwBesideLibhardware) {
    // Drops the directory that SetUp chose; with the environment variables unset too, nothing but
    // the built-in defaults is left.
    hw_stub_reset();
    const hw_module_t *module = nullptr;
    ASSERT_EQ(0, lookup(&module));
    EXPECT_STREQ("kiv stub test HAL sim", module->name);
    EXPECT_EQ(loaded_hmi(KIV_HAL_DIR "/kivstubtest.sim.so"), module);
}

TEST_F(HwGetModuleTest, DirectoryFromTheEnvironmentWhenNoneIsSet) {
    // Null takes back the directory set in SetUp, which would otherwise win over the environment.
    hw_stub_set_search_dir(nullptr);
    setenv("KIV_HAL_DIR", STUB_TEST_HAL_DIR, 1);
    hw_stub_set_variant("good");
    const hw_module_t *module = nullptr;
    ASSERT_EQ(0, lookup(&module));
    EXPECT_STREQ("kiv stub test HAL good", module->name);
}

// The directory in the environment does not exist, so a lookup that used it could not return 0.
TEST_F(HwGetModuleTest, SetDirectoryWinsOverTheEnvironment) {
    setenv("KIV_HAL_DIR", "/nonexistent", 1);
    hw_stub_set_variant("good");
    const hw_module_t *module = nullptr;
    EXPECT_EQ(0, lookup(&module));
}

// The set variant goes first and null removes it: "good" from the environment gives 0, "badtag" on
// top of it gives -EINVAL, and after null the environment's "good" counts again.
TEST_F(HwGetModuleTest, VariantFromTheEnvironmentUnlessOneIsSet) {
    setenv("KIV_HAL_VARIANT", "good", 1);
    const hw_module_t *module = nullptr;
    EXPECT_EQ(0, lookup(&module));
    hw_stub_set_variant("badtag");
    EXPECT_EQ(-EINVAL, lookup(&module));
    hw_stub_set_variant(nullptr);
    EXPECT_EQ(0, lookup(&module));
}

// Asked twice because the fault is not used up by the first call. The variant is a good one, so
// -ENODEV can come only from the fault.
TEST_F(HwGetModuleTest, LookupErrorIsReturnedUntilCleared) {
    hw_stub_set_variant("good");
    const hw_module_t *module = nullptr;
    hw_stub_set_lookup_error(-ENODEV);
    EXPECT_EQ(-ENODEV, lookup(&module));
    EXPECT_EQ(-ENODEV, lookup(&module));
    EXPECT_EQ(nullptr, module);
    hw_stub_set_lookup_error(0);
    EXPECT_EQ(0, lookup(&module));
}

// Failed calls count as well: one success, one absent file, one scripted fault and one null id
// make 4.
TEST_F(HwGetModuleTest, CountsEveryCallAndResetZeroesTheCount) {
    const hw_module_t *module = nullptr;
    hw_stub_set_variant("good");
    lookup(&module);
    hw_stub_set_variant("absent");
    lookup(&module);
    hw_stub_set_lookup_error(-EIO);
    lookup(&module);
    hw_get_module(nullptr, &module);
    EXPECT_EQ(4, hw_stub_lookup_count());
    hw_stub_reset();
    EXPECT_EQ(0, hw_stub_lookup_count());
    // The reset also brought back the default directory and variant, so this checks only that the
    // result is no longer the scripted one.
    EXPECT_NE(-EIO, lookup(&module));  // the fault is gone too
}

TEST_F(HwGetModuleTest, NullArgumentsAreInvalid) {
    const hw_module_t *module = nullptr;
    hw_stub_set_variant("good");
    EXPECT_EQ(-EINVAL, hw_get_module(nullptr, &module));
    EXPECT_EQ(-EINVAL, hw_get_module(kTestId, nullptr));
}

// Both captures are stopped before the first comparison can report a failure, so gtest's own
// message is neither swallowed nor mistaken for output of the lookup.
TEST_F(HwGetModuleTest, FailuresPrintNothingUnlessDebugIsSet) {
    const hw_module_t *module = nullptr;
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    for (const char *variant : {"absent", "badtag", "nohmi", "notelf"}) {
        hw_stub_set_variant(variant);
        lookup(&module);
    }
    std::string err_quiet = err.stop();
    EXPECT_EQ("", out.stop());
    EXPECT_EQ("", err_quiet);

    setenv("KIV_HW_DEBUG", "1", 1);
    // A stopped capture has closed its file, so the second half needs new objects.
    FdCapture out_debug(STDOUT_FILENO);
    FdCapture err_debug(STDERR_FILENO);
    hw_stub_set_variant("badtag");
    lookup(&module);
    std::string err_text = err_debug.stop();
    EXPECT_EQ("", out_debug.stop());
    EXPECT_NE(std::string::npos, err_text.find("kivstubtest.badtag.so")) << err_text;
}

// The instance joins the class in the file name: "primary" with variant "good" loads
// kivstubtest.primary.good.so. An instance without a file gives -ENOENT and does not fall back to
// the class's own library. A class name of 300 characters is refused as an invalid argument, not
// reported as a missing file.
TEST_F(HwGetModuleTest, ByClassLoadsTheInstanceOfTheClass) {
    hw_stub_set_variant("good");
    const hw_module_t *module = nullptr;
    ASSERT_EQ(0, hw_get_module_by_class(kTestId, "primary", &module));
    EXPECT_STREQ("kiv stub test HAL primary.good", module->name);
    EXPECT_EQ(loaded_hmi(STUB_TEST_HAL_DIR "/kivstubtest.primary.good.so"), module);
    // No instance: the class's own library, as hw_get_module loads it.
    ASSERT_EQ(0, hw_get_module_by_class(kTestId, nullptr, &module));
    EXPECT_STREQ("kiv stub test HAL good", module->name);
    EXPECT_EQ(-ENOENT, hw_get_module_by_class(kTestId, "secondary", &module));
    EXPECT_EQ(-EINVAL, hw_get_module_by_class(nullptr, "primary", &module));
    EXPECT_EQ(-EINVAL, hw_get_module_by_class(std::string(300, 'c').c_str(), "primary", &module));
}

// Compares the whole line, so a change to the wording, the path or the version format in the stub
// has to be made here too.
TEST_F(HwGetModuleTest, DebugSaysWhatItLoadedAndItsModuleVersion) {
    setenv("KIV_HW_DEBUG", "1", 1);
    hw_stub_set_variant("good");
    const hw_module_t *module = nullptr;
    FdCapture err(STDERR_FILENO);
    ASSERT_EQ(0, lookup(&module));
    EXPECT_EQ("libhardware: " STUB_TEST_HAL_DIR "/kivstubtest.good.so: loaded, module API 0.1\n", err.stop());
}

// Four threads make 100 lookups each while the main thread keeps setting the directory. It sets
// the same value every time, so no lookup has a reason to fail.
TEST_F(HwGetModuleTest, ConcurrentLookupsAllSucceedAndAreCounted) {
    hw_stub_set_variant("good");
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < kEach; ++i) {
                const hw_module_t *module = nullptr;
                int result = hw_get_module(kTestId, &module);
                if (result != 0 || module == nullptr) failures.fetch_add(1);
            }
        });
    }
    // Settings change meanwhile: readers see either value, never a torn one.
    for (int i = 0; i < kEach; ++i) hw_stub_set_search_dir(STUB_TEST_HAL_DIR);
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    // Read after the joins, when all lookups are done: 4 * 100 = 400. The setter calls made
    // meanwhile do not count.
    EXPECT_EQ(kThreads * kEach, hw_stub_lookup_count());
}

}  // namespace
