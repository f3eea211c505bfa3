// Test harness: loading the module and the simulated device for each test.
#include "harness.h"

#include <proc_count.h>
#include <dlfcn.h>
#include <hardware/vorn_sensors.h>

#include <cstdlib>
#include <sstream>

namespace kivtest {

LoadedModule::LoadedModule() {
    // RTLD_NOW resolves the module's undefined functions here, so a missing one fails the load
    // with a dlerror() text instead of ending the process at its first call. RTLD_LOCAL keeps the
    // module's own symbols out of the global lookup that calib_fn() uses.
    handle_ = dlopen(KIV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        ADD_FAILURE() << "dlopen " << KIV_MODULE_PATH << ": " << dlerror();
        return;
    }
    kiv_ = static_cast<kiv_module_t *>(dlsym(handle_, "KIV"));
    if (kiv_ == nullptr) {
        ADD_FAILURE() << "dlsym KIV in " << KIV_MODULE_PATH << ": " << dlerror();
        return;
    }
    // Must be read before the next line installs the recording callback, or the module's own
    // initial value is lost.
    callback_was_null_ = kiv_->print_callback == nullptr;
    kiv_->print_callback = kiv_stub_print_callback;
}

LoadedModule::~LoadedModule() { unload(); }

// May be called more than once: a test can unload early and the destructor then finds a null
// handle. kiv_ points into the library's memory, so it is cleared together with the handle.
void LoadedModule::unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    kiv_ = nullptr;
}

int LoadedModule::init() {
    kiv_params_t params;
    return kiv_->methods->module_init(kiv_, params);
}
int LoadedModule::deinit() { return kiv_->methods->module_deinit(kiv_); }
// The map is a copy, so keys the module adds to it are lost on return. Tests that look at the map
// afterwards call run_with(), which hands over their own.
int LoadedModule::run(const char *subcmd, kiv_params_t params) { return run_with(subcmd, params); }
int LoadedModule::run_with(const char *subcmd, kiv_params_t &params) {
    return kiv_->methods->module_run(kiv_, subcmd, params);
}
int LoadedModule::stop() { return kiv_->methods->module_stop(kiv_); }

// Sensors with a single value, such as light, give it as x and leave y and z at 0.
sim::SimSensor sensor(const std::string &name, int handle, int type, float x, float y, float z) {
    sim::SimSensor sim_sensor;
    sim_sensor.name = name;
    sim_sensor.vendor = "Vorn";
    sim_sensor.handle = handle;
    sim_sensor.type = type;
    sim_sensor.max_range = 100.0f;
    sim_sensor.resolution = 0.01f;
    sim_sensor.signal.kind = sim::SignalKind::Constant;
    sim_sensor.signal.value = {x, y, z};
    return sim_sensor;
}

// Builds on sensor() and then switches the signal from constant to replay. With samples {5, 0,
// 9.8} and {0.5, 0, 9.8} under accel_limits(), the first reading fails on x and the second passes.
sim::SimSensor replaying(const std::string &name, int handle, int type,
                          std::vector<std::array<float, 3>> samples) {
    sim::SimSensor sim_sensor = sensor(name, handle, type);
    sim_sensor.signal.kind = sim::SignalKind::Replay;
    sim_sensor.signal.samples = std::move(samples);
    return sim_sensor;
}

// bring_up_lines() repeats these names, types, their order and the count of 7, so change both
// together.
std::vector<sim::SimSensor> small_phone() {
    return {
        sensor("BMI160 Accelerometer", 1, 1, 0.1f, -0.2f, 9.81f),
        sensor("BMI160 Gyroscope", 2, 4),
        sensor("AK09918 Magnetometer", 3, 2, 20.0f, -5.0f, -40.0f),
        sensor("TMD2725 Light", 4, 5, 123.5f),
        sensor("TMD2725 Proximity", 5, 8, 5.0f),
        sensor("BMP280 Pressure", 6, 6, 101.5f),
        sensor("AH1903 Hall", 7, SENSOR_TYPE_HALL, 1.0f),
    };
}

// The trailing newlines belong to the logged text. Comparisons are exact, so dropping one makes
// the match fail.
std::vector<std::string> bring_up_lines() {
    return {
        "L3 sensor_init: start sensor initial",
        "L2 sensor_init: VORN SENSOR: start activate all sensor(sensor count=7)",
        "L3 sensor_init: VORN SENSOR: sensor(BMI160 Accelerometer), type(1) activate success\n",
        "L3 sensor_init: VORN SENSOR: sensor(BMI160 Gyroscope), type(4) activate success\n",
        "L3 sensor_init: VORN SENSOR: sensor(AK09918 Magnetometer), type(2) activate success\n",
        "L3 sensor_init: VORN SENSOR: sensor(TMD2725 Light), type(5) activate success\n",
        "L3 sensor_init: VORN SENSOR: sensor(TMD2725 Proximity), type(8) activate success\n",
        "L3 sensor_init: VORN SENSOR: sensor(BMP280 Pressure), type(6) activate success\n",
        "L3 sensor_init: VORN SENSOR: sensor(AH1903 Hall), type(33171016) activate success\n",
    };
}

// Limits travel as text. The small_phone() accelerometer lies inside all three windows: 0.1 and
// -0.2 within [-1, 1], 9.81 within [9, 10.5].
kiv_params_t accel_limits() {
    return {{"type", "acc"},          {"module", "line-7"},      {"delay", "0"},
            {"x_min_limit", "-1"},    {"x_max_limit", "1"},      {"y_min_limit", "-1"},
            {"y_max_limit", "1"},     {"z_min_limit", "9"},      {"z_max_limit", "10.5"}};
}

std::vector<std::string> accel_board_test_lines() {
    std::vector<std::string> lines = {"L3 module_run: module run start for module:[Sensor], subcmd=pcba"};
    for (const std::string &line : bring_up_lines()) lines.push_back(line);
    // The limitation entry is two adjacent literals joined into one line, tabs included; a comma
    // between them would turn it into two expected lines.
    for (const char *line : {
        "L3 module_run_pcba: run pcba start for module:[Sensor]",
        "L3 sensor_enable: start sensor(Acc) enable",
        "L3 sensor_enable: sensor(BMI160 Accelerometer) enable success\n",
        "L3 test_event: limitation for sensor(Acc): x(min=-1.00000,max=1.00000), y(min=-1.00000,max=1.00000), "
        "\t\t\t\t\t\tz(min=9.00000,max=10.50000), data(x=0.10000,y=-0.20000,z=9.81000)",
        "L3 test_event: sensor(Acc) data(x=0.10000,y=-0.20000,z=9.81000) test success",
        "L3 sensor_enable: start sensor(Acc) disable",
        "L3 sensor_enable: sensor(BMI160 Accelerometer) disable success\n",
        "L3 print_event: VORN SENSOR: from sensor(Acc) received data: x=0.10000, y=-0.20000, z=9.81000",
        "L3 module_run_pcba: run pcba finished for module:[Sensor]",
        "L3 module_run: module run finished for module:[Sensor], subcmd=pcba"}) {
        lines.push_back(line);
    }
    return lines;
}

// 70 characters, the length the board test expects: 4 + 12 + 13 + 12 + 29, counting each newline
// and the space after "failed".
std::string accel_board_test_text() {
    return "Acc\nx = 0.10000\ny = -0.20000\nz = 9.81000\ncalibration result = failed \n";
}

std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto &line : kiv_stub::log_lines()) {
        out.push_back("L" + std::to_string(line.level) + " " + line.step + ": " + line.text);
    }
    return out;
}

std::vector<std::string> log_of(const std::string &step) {
    std::vector<std::string> out;
    for (const auto &line : kiv_stub::log_lines()) {
        if (line.step == step) out.push_back(line.text);
    }
    return out;
}

std::vector<kiv_stub::Result> results() { return kiv_stub::results(); }

// Compares the whole formatted line, level and step included, and adds each match as 1. A partial
// text counts as 0.
int count_lines(const std::string &line) {
    int n = 0;
    for (const auto &l : log()) n += l == line;
    return n;
}

bool has_line(const std::string &line) { return count_lines(line) > 0; }

std::string dump_log() {
    std::ostringstream out;
    for (const auto &l : log()) out << "  " << l << "\n";
    return out.str();
}

int thread_count() { return proc_count::threads(); }

namespace {
// Searches the libraries loaded globally, where a preloaded one is found. The cast is unchecked,
// so Fn must match the function's real signature. A missing symbol is recorded as a test failure
// and returned as null, which callers test before calling.
template <typename Fn>
Fn calib_fn(const char *name) {
    Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
    if (fn == nullptr) ADD_FAILURE() << "the sample calibration library is not loaded: " << name;
    return fn;
}
}  // namespace

void calib_set_outcome(int type, int result) {
    if (auto fn = calib_fn<void (*)(int, int)>("calib_stub_set_outcome")) fn(type, result);
}
void calib_set_methods_null(bool null_methods) {
    if (auto fn = calib_fn<void (*)(bool)>("calib_stub_set_methods_null")) fn(null_methods);
}
void calib_reset() {
    if (auto fn = calib_fn<void (*)()>("calib_stub_reset")) fn();
}
// -1 means the library is missing, which keeps it apart from a true count of 0.
int calib_call_count() {
    auto fn = calib_fn<int (*)()>("calib_stub_call_count");
    return fn != nullptr ? fn() : -1;
}
// Only a bare pointer is passed, so the array size has to agree with the 32-byte calibration
// record. Without the library the result is all zeros.
std::array<unsigned char, 32> calib_last_params() {
    std::array<unsigned char, 32> bytes{};
    if (auto fn = calib_fn<void (*)(unsigned char *)>("calib_stub_last_params")) fn(bytes.data());
    return bytes;
}
int calib_last_sensor_handle() {
    auto fn = calib_fn<int (*)()>("calib_stub_last_sensor_handle");
    return fn != nullptr ? fn() : -1;
}

// Only an unset variable means "good"; any other value is returned as it stands.
std::string calibration_variant() {
    const char *v = getenv("KIV_TEST_CALIB");
    return v != nullptr ? v : "good";
}

sim::Hal test_hal() {
    sim::Hal hal;
    const char *version = getenv("KIV_TEST_HAL");
    // An unknown version marks the test as failed but does not stop it.
    if (version != nullptr && !sim::parse_hal_version(version, &hal.version)) {
        ADD_FAILURE() << "KIV_TEST_HAL is '" << version << "', not one of 0.1, 1.0, 1.3, 1.4";
    }
    return hal;
}

// The device is configured and old recordings are cleared before the module is loaded, so nothing
// from an earlier test reaches it.
void ModuleTest::SetUp() {
    hw_stub_reset();
    sim::configure(small_phone(), {}, test_hal());
    // With the other variants the controls may be absent, and calib_fn() would then fail every
    // test.
    if (calibration_variant() == "good") calib_reset();
    kiv_stub::clear();
    // Counted before the load, so any thread the module starts shows up as an excess in
    // TearDown().
    threads_at_start = thread_count();
    module = new LoadedModule();
    // A fatal failure here skips the test body, but TearDown() still runs and deletes the module.
    ASSERT_TRUE(module->loaded());
}

void ModuleTest::TearDown() {
    delete module;  // unloading ends a stream that still runs
    module = nullptr;
    // At most as many as at the start: a thread joined just before the start may still have
    // been counted then (its exit shows late in /proc under emulation).
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_at_start; }))
        << "threads left running: " << thread_count() - threads_at_start;
}

void ModuleTest::device(const std::vector<sim::SimSensor> &sensors, const sim::Faults &faults) {
    sim::configure(sensors, faults, test_hal());
}

// Takes the poll device from the caller, so KIV_TEST_HAL has no effect on such a test.
void ModuleTest::device(const std::vector<sim::SimSensor> &sensors, const sim::Faults &faults,
                        const sim::Hal &hal) {
    sim::configure(sensors, faults, hal);
}

}  // namespace kivtest
