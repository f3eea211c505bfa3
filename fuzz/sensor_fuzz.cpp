// libFuzzer target: each input becomes a simulated device (sensors of any type, odd readings,
// faults) and a short sequence of host calls on a freshly loaded kiv_sensor.so.
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <hardware/vorn_sensors.h>
#include <hw_stub.h>
#include <kiv_module.h>
#include <kiv_stub.h>
#include <sim_device.h>

namespace {

const char *const kTypeNames[] = {"acc", "mag", "ori", "gyr", "lig", "bar", "tmp", "pro",
                                  "grv", "lac", "rot", "hum", "tam", "hal", "xyz", ""};
const char *const kKeys[] = {"type",        "module",      "delay",       "min_limit",
                             "max_limit",   "x_min_limit", "x_max_limit", "y_min_limit",
                             "y_max_limit", "z_min_limit", "z_max_limit", "data_type",
                             "test_type"};
const char *const kNumbers[] = {"0", "-1", "1e300", "-1e300", "nan", "inf", "-inf", "0x10",
                                "99999999999999999999", "-2147483649", "1e-45", "  7", "3.5abc"};
const int kTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, SENSOR_TYPE_HALL, 0, -1, 14, 65536};

// Readings as odd as a broken sensor delivers.
float reading(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return FLT_MAX;
    case 4: return -FLT_MIN / 4;  // subnormal
    case 5: return -0.0f;
    default: return in.ConsumeFloatingPoint<float>();
    }
}

std::string text(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return kNumbers[in.ConsumeIntegralInRange<size_t>(0, std::size(kNumbers) - 1)];
    case 1: return kTypeNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypeNames) - 1)];
    case 2: return std::string(in.ConsumeIntegralInRange<size_t>(0, 5000), 'k');  // long text
    default: return in.ConsumeRandomLengthString(300);  // any bytes, NUL included
    }
}

void build_device(FuzzedDataProvider &in) {
    std::vector<sim::SimSensor> sensors(in.ConsumeIntegralInRange<size_t>(0, 6));
    for (auto &s : sensors) {
        s.name = in.ConsumeRandomLengthString(40);
        s.vendor = "Vorn";
        s.handle = in.ConsumeIntegral<int8_t>();
        s.type = in.ConsumeBool() ? kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]
                                  : in.ConsumeIntegral<int32_t>();
        if (in.ConsumeBool()) {
            s.signal.kind = sim::SignalKind::Replay;
            s.signal.samples.resize(in.ConsumeIntegralInRange<size_t>(1, 4));
            for (auto &v : s.signal.samples) v = {reading(in), reading(in), reading(in)};
        } else {
            s.signal.value = {reading(in), reading(in), reading(in)};
        }
        // Never silent: a silent sensor costs seconds per board test by design.
    }
    sim::Faults f;
    uint8_t which = in.ConsumeIntegral<uint8_t>();
    if (which & 1) f.open_error = -in.ConsumeIntegralInRange<int>(1, 200);
    if (which & 2) {
        f.list_count_set = true;  // at most the real count: a longer one would lie about memory
        f.list_count = in.ConsumeIntegralInRange<int>(-5, static_cast<int>(sensors.size()));
    }
    if (which & 4) {
        f.activate_fail_handle = in.ConsumeIntegral<int8_t>();
        f.activate_errno = in.ConsumeIntegralInRange<int>(1, 200);
    }
    if (which & 8) f.set_delay_error = -in.ConsumeIntegralInRange<int>(1, 200);
    if (which & 16) {
        f.poll_fail_times = in.ConsumeIntegralInRange<int>(1, 20);
        f.poll_fail_result = -in.ConsumeIntegralInRange<int>(0, 200);
    }
    if (which & 32) {
        f.foreign_type = in.ConsumeIntegral<int32_t>();
        f.foreign_every = in.ConsumeIntegralInRange<int>(1, 3);
    }
    hw_stub_set_lookup_error((which & 64) ? -2 : 0);
    if (which & 128) {  // a HAL that reports success and hands back nothing
        f.open_no_device = in.ConsumeBool();
        f.list_none = in.ConsumeBool();
    }
    // The poll device: any version, setDelay or activate left null, meta-data and additional-info
    // events between the readings. Never a null poll: each board test would wait out its bound.
    sim::Hal hal;
    uint8_t shape = in.ConsumeIntegral<uint8_t>();
    const sim::HalVersion versions[] = {sim::HalVersion::V1_4, sim::HalVersion::V0_1, sim::HalVersion::V1_0,
                                        sim::HalVersion::V1_3};
    hal.version = versions[shape & 3];
    hal.set_delay = (shape & 4) == 0;
    hal.activate = (shape & 8) == 0;
    hal.meta_every = (shape >> 4) & 3;
    hal.info_every = (shape >> 6) & 3;
    sim::configure(sensors, f, hal);
}

kiv_params_t parameters(FuzzedDataProvider &in) {
    kiv_params_t params;
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < n; i++) {
        std::string key = in.ConsumeBool() ? kKeys[in.ConsumeIntegralInRange<size_t>(0, std::size(kKeys) - 1)]
                                           : in.ConsumeRandomLengthString(20);
        params[key] = text(in);
    }
    return params;
}

void *g_calib = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The module finds the calibration library by its soname once it is loaded.
    g_calib = dlopen(KIV_CALIB_DIR "/sensor_calibrate.so", RTLD_NOW | RTLD_GLOBAL);
    if (g_calib == nullptr) {
        fprintf(stderr, "cannot load the calibration library: %s\n", dlerror());
        abort();
    }
    kiv_stub::set_recording(false);  // counters only: the records would grow for ever
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    build_device(in);
    auto set_outcome = reinterpret_cast<void (*)(int, int)>(dlsym(g_calib, "calib_stub_set_outcome"));
    auto set_null = reinterpret_cast<void (*)(bool)>(dlsym(g_calib, "calib_stub_set_methods_null"));
    set_outcome(in.ConsumeIntegral<int8_t>(), in.ConsumeIntegral<int32_t>());
    set_null(in.ConsumeBool());

    void *handle = dlopen(KIV_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) abort();
    auto *kiv = static_cast<kiv_module_t *>(dlsym(handle, "KIV"));
    kiv->print_callback = in.ConsumeBool() ? kiv_stub_print_callback : nullptr;

    int calls = in.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < calls && in.remaining_bytes() > 0; i++) {
        kiv_params_t params = parameters(in);
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: kiv->methods->module_init(kiv, params); break;
        case 1: kiv->methods->module_deinit(kiv); break;
        case 2: kiv->methods->module_stop(kiv); break;
        case 3: {
            // The board test at period 0: every sensor reports, so a reading comes at once.
            params["delay"] = "0";
            kiv->methods->module_run(kiv, "pcba", params);
            break;
        }
        default: {
            std::string subcmd = text(in);
            // The streaming start and calibration sleep a second or more by design.
            if (subcmd == "kiv" || subcmd == "calibration" || subcmd == "pcba") break;
            kiv->methods->module_run(kiv, subcmd.c_str(), params);
            break;
        }
        }
    }
    kiv->methods->module_stop(kiv);
    dlclose(handle);
    return 0;
}
