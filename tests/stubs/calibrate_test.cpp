// Tests of the sample calibration library sensor_calibrate.so and its copy without the symbol,
// loaded with dlopen as the module loads them (the test links neither).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <calib_stub.h>
#include <hardware/vorn_sensors.h>
#include <sensor_calib.h>

namespace {

// KIV_CALIB_DIR and KIV_CALIB_NOSYM_DIR must be string literals, since each path is formed by
// joining adjacent literals. The two files differ only in directory, so a test has to open them by
// full path to choose between them.
constexpr const char kCalibPath[] = KIV_CALIB_DIR "/sensor_calibrate.so";
constexpr const char kNosymPath[] = KIV_CALIB_NOSYM_DIR "/sensor_calibrate.so";
constexpr int kHallType = SENSOR_TYPE_HALL;

// DT_SONAME of an ELF file of this build's class, read from its section headers ("" if none).
std::string read_soname(const char *path) {
    // The whole file is held in memory, so ELF file offsets index straight into bytes. The extra
    // parentheses around the first iterator keep the line from being parsed as a function
    // declaration.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ElfW(Ehdr) header;
    if (bytes.size() < sizeof header) return "";
    memcpy(&header, bytes.data(), sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return "";
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    // The section table has to end inside the file before it is copied; a file cut short before
    // that point yields "".
    if (header.e_shoff + sections.size() * sizeof(ElfW(Shdr)) > bytes.size()) return "";
    memcpy(sections.data(), bytes.data() + header.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    for (const auto &section : sections) {
        // For the dynamic section, sh_link is the index of the string table its entries refer to,
        // so it must name an existing section.
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size()) continue;
        const ElfW(Shdr) &strings = sections[section.sh_link];
        // The bound is on the end of an entry, so a partial one is not read: with 16-byte entries
        // and a 40-byte section, offsets 0 and 16 are visited and 32 is not, as 48 exceeds 40.
        for (size_t off = 0; off + sizeof(ElfW(Dyn)) <= section.sh_size; off += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry;
            memcpy(&entry, bytes.data() + section.sh_offset + off, sizeof entry);
            if (entry.d_tag == DT_SONAME) {
                // d_val is an offset into the string table, not into the file, hence the added
                // sh_offset. The string ends at its NUL.
                return std::string(bytes.data() + strings.sh_offset + entry.d_un.d_val);
            }
        }
    }
    return "";
}

// A control function of the loaded library, by its declaration in calib_stub.h.
#define KIV_CONTROL(name) control<decltype(name)>(#name)

// The library stays loaded for the whole run, as in the module's process. Preloaded by full
// path first, so that a later dlopen("sensor_calibrate.so") finds it by its soname.
class CalibrationLibraryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // handle_ is shared with the derived fixture, whose suite runs this again; the null check
        // avoids taking a second reference.
        if (handle_ == nullptr) handle_ = dlopen(kCalibPath, RTLD_NOW | RTLD_LOCAL);
    }

    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, so the tests use the pointers
        // unchecked.
        ASSERT_NE(nullptr, handle_) << kCalibPath << ": " << dlerror();
        record_ = static_cast<calib_module_t *>(dlsym(handle_, CALIB_MODULE_SYMBOL));
        ASSERT_NE(nullptr, record_);
        ASSERT_NE(nullptr, reset_ = KIV_CONTROL(calib_stub_reset));
        set_outcome_ = KIV_CONTROL(calib_stub_set_outcome);
        set_methods_null_ = KIV_CONTROL(calib_stub_set_methods_null);
        call_count_ = KIV_CONTROL(calib_stub_call_count);
        last_params_ = KIV_CONTROL(calib_stub_last_params);
        last_handle_ = KIV_CONTROL(calib_stub_last_sensor_handle);
        last_type_ = KIV_CONTROL(calib_stub_last_sensor_type);
        ASSERT_TRUE(set_outcome_ && set_methods_null_ && call_count_ && last_params_ &&
                    last_handle_ && last_type_);
        // The library's state outlives each test, so counts and outcomes from an earlier one must
        // be cleared.
        reset_();
    }
    void TearDown() override {
        // TearDown runs even when SetUp failed, possibly before reset_ was looked up.
        if (reset_ != nullptr) reset_();
    }

    template <typename F>
    static F *control(const char *name) {
        // F is a function type, taken with decltype, which does not evaluate the name and so
        // creates no link dependency. A missing symbol comes back as null, which SetUp checks.
        return reinterpret_cast<F *>(dlsym(handle_, name));
    }

    // As the module calls it: the sensor's list entry and a record built for this call.
    int calibrate(int type, int handle = 7, int test_type = 0, int data_type = 0) {
        sensor_t sensor{};
        sensor.name = "test sensor";
        sensor.handle = handle;
        sensor.type = type;
        calib_params_t params{};
        params.test_type = test_type;
        params.data_type = data_type;
        // The table is read through record_ on every call, so calib_methods must not be null at
        // that moment.
        return record_->calib_methods->calibrate(&sensor, &params);
    }

    // Static because SetUpTestSuite runs before any fixture object exists; the other pointers are
    // looked up anew for each test.
    static void *handle_;
    calib_module_t *record_ = nullptr;
    decltype(calib_stub_reset) *reset_ = nullptr;
    decltype(calib_stub_set_outcome) *set_outcome_ = nullptr;
    decltype(calib_stub_set_methods_null) *set_methods_null_ = nullptr;
    decltype(calib_stub_call_count) *call_count_ = nullptr;
    decltype(calib_stub_last_params) *last_params_ = nullptr;
    decltype(calib_stub_last_sensor_handle) *last_handle_ = nullptr;
    decltype(calib_stub_last_sensor_type) *last_type_ = nullptr;
};

void *CalibrationLibraryTest::handle_ = nullptr;

TEST_F(CalibrationLibraryTest, PreloadedByPathIsWhatTheModulesDlopenByNameFinds) {
    void *by_name = dlopen(CALIB_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(handle_, by_name);
    // This drops only the reference taken by name; the one behind handle_ keeps the library
    // loaded.
    if (by_name != nullptr) dlclose(by_name);
}

TEST_F(CalibrationLibraryTest, BothFilesCarryTheSonameSensorCalibrateSo) {
    EXPECT_EQ("sensor_calibrate.so", read_soname(kCalibPath));
    EXPECT_EQ("sensor_calibrate.so", read_soname(kNosymPath));
}

TEST_F(CalibrationLibraryTest, ExportsARecordWithACalibrateMethod) {
    ASSERT_NE(nullptr, record_->calib_methods);
    EXPECT_NE(nullptr, record_->calib_methods->calibrate);
}

TEST_F(CalibrationLibraryTest, SucceedsForEveryTypeByDefault) {
    for (int type : {1, 4, 5, 8, 13, kHallType}) EXPECT_EQ(0, calibrate(type)) << type;
}

struct OutcomeRow {
    int type;
    int expected;
};

class CalibrationOutcomeTest : public CalibrationLibraryTest,
                               public ::testing::WithParamInterface<OutcomeRow> {};

// The script of every row: light "not supported", proximity failing, the rest left at 0.
TEST_P(CalibrationOutcomeTest, ReturnsTheOutcomeSetForTheSensorsType) {
    set_outcome_(5, 3);
    set_outcome_(8, -7);
    set_outcome_(1, 0);
    EXPECT_EQ(GetParam().expected, calibrate(GetParam().type));
    // Must follow the calibrate call, which is what records the type. Types 4 and kHallType check
    // that a type without a set outcome is recorded too.
    EXPECT_EQ(GetParam().type, last_type_());
}

INSTANTIATE_TEST_SUITE_P(Types, CalibrationOutcomeTest,
                         ::testing::Values(OutcomeRow{1, 0}, OutcomeRow{5, 3}, OutcomeRow{8, -7},
                                           OutcomeRow{4, 0}, OutcomeRow{kHallType, 0}));

TEST_F(CalibrationLibraryTest, RecordsTheParamsBytesTheSensorAndTheCalls) {
    sensor_t sensor{};
    sensor.handle = 42;
    sensor.type = 1;
    calib_params_t params{};
    params.test_type = 7;
    params.data_type = 2;
    for (size_t i = 0; i < sizeof params.reserved; ++i) {
        // Each byte differs from its neighbours (0xa0, 0xa1, ...), so a shifted or shortened copy
        // fails the comparison.
        params.reserved[i] = static_cast<uint8_t>(0xa0 + i);
    }
    EXPECT_EQ(0, record_->calib_methods->calibrate(&sensor, &params));

    unsigned char seen[32];
    last_params_(seen);
    // Compares 32 bytes, so calib_params_t must be at least that long.
    EXPECT_EQ(0, memcmp(&params, seen, sizeof seen));
    EXPECT_EQ(7, seen[0]);  // test_type first, little-endian
    EXPECT_EQ(2, seen[4]);  // then data_type
    EXPECT_EQ(42, last_handle_());
    EXPECT_EQ(1, last_type_());
    EXPECT_EQ(1, call_count_());
    // Comes after the checks above because it passes other values: handle 7, type 5 and zeroed
    // params.
    calibrate(5);
    EXPECT_EQ(2, call_count_());
}

TEST_F(CalibrationLibraryTest, MethodsNullUnpublishesTheTable) {
    set_methods_null_(true);
    // record_ itself stays valid; only its calib_methods field changes, so no new dlsym is needed.
    EXPECT_EQ(nullptr, record_->calib_methods);
    set_methods_null_(false);
    ASSERT_NE(nullptr, record_->calib_methods);
    EXPECT_EQ(0, calibrate(1));
}

TEST_F(CalibrationLibraryTest, ResetRestoresTheDefaults) {
    set_outcome_(1, 9);
    // Has to precede set_methods_null_(true), as calibrate goes through the table. Handle 3 and
    // type 1 differ from the -1 expected after the reset.
    calibrate(1, 3);
    set_methods_null_(true);
    reset_();
    ASSERT_NE(nullptr, record_->calib_methods);
    EXPECT_EQ(0, call_count_());
    EXPECT_EQ(-1, last_handle_());
    EXPECT_EQ(-1, last_type_());
    unsigned char seen[32];
    last_params_(seen);
    EXPECT_EQ(std::vector<unsigned char>(32, 0), std::vector<unsigned char>(seen, seen + 32));
    // Last, because it is itself a call and would raise the count checked above. A result of 0
    // shows that outcome 9 is gone.
    EXPECT_EQ(0, calibrate(1));
}

TEST_F(CalibrationLibraryTest, NosymVariantLoadsButLacksTheSymbol) {
    void *nosym = dlopen(kNosymPath, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, nosym) << dlerror();
    // Both files carry the same soname, so this confirms that the path loaded a second object
    // instead of returning the first.
    EXPECT_NE(handle_, nosym);
    // Finding the marker proves this is the intended variant, so the null below means an absent
    // symbol and not a wrong file.
    EXPECT_NE(nullptr, dlsym(nosym, "calib_nosym_marker"));
    EXPECT_EQ(nullptr, dlsym(nosym, CALIB_MODULE_SYMBOL));
    dlclose(nosym);
}

}  // namespace
