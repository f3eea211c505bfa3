// Sample calibration library sensor_calibrate.so: stands for the vendor's library. It exports
// the record "sensorcali", answers calibrate() with an outcome scripted per sensor type and
// records what it was given, for tests (calib_stub.h).
#include <string.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#pragma GCC visibility push(default)
#include <calib_stub.h>
#include <sensor_calib.h>
#pragma GCC visibility pop

namespace {

// state_mu guards everything the calls record and the outcome table. calibrate() runs on the
// host's calling thread under the module's lock, never on a killable path, so a mutex is fine.
std::mutex state_mu;
std::unordered_map<int, int> outcomes;  // sensor type -> result; absent: 0
unsigned char last_params[sizeof(calib_params_t)];
int last_handle = -1;  // -1: no call yet
int last_type = -1;
std::atomic<int> call_count{0};

int calibrate(const sensor_t *sensor, calib_params_t *params) {
    std::lock_guard<std::mutex> lock(state_mu);
    call_count.fetch_add(1);
    if (params != nullptr) {
        memcpy(last_params, params, sizeof last_params);
    } else {
        memset(last_params, 0, sizeof last_params);
    }
    if (sensor == nullptr) {
        last_handle = -1;
        last_type = -1;
        return -1;
    }
    last_handle = sensor->handle;
    last_type = sensor->type;
    auto found = outcomes.find(sensor->type);
    return found != outcomes.end() ? found->second : 0;
}

const calib_methods_t methods = {calibrate};

}  // namespace

// The first 20 bytes are the library's own; this one keeps a readable name there.
extern "C" {
__attribute__((visibility("default"))) calib_module_t sensorcali = {
    {'s', 'a', 'm', 'p', 'l', 'e', ' ', 'c', 'a', 'l', 'i', 'b', ' ', 'v', '1'}, &methods};
}

// The module reads calib_methods without a lock, so it is published atomically.
extern "C" void calib_stub_set_methods_null(bool null_methods) {
    __atomic_store_n(&sensorcali.calib_methods, null_methods ? nullptr : &methods,
                     __ATOMIC_RELEASE);
}

extern "C" void calib_stub_set_outcome(int sensor_type, int result) {
    std::lock_guard<std::mutex> lock(state_mu);
    outcomes[sensor_type] = result;
}

extern "C" void calib_stub_reset(void) {
    calib_stub_set_methods_null(false);
    std::lock_guard<std::mutex> lock(state_mu);
    outcomes.clear();
    memset(last_params, 0, sizeof last_params);
    last_handle = -1;
    last_type = -1;
    call_count.store(0);
}

extern "C" int calib_stub_call_count(void) { return call_count.load(); }

extern "C" void calib_stub_last_params(unsigned char out[32]) {
    std::lock_guard<std::mutex> lock(state_mu);
    memcpy(out, last_params, sizeof last_params);
}

extern "C" int calib_stub_last_sensor_handle(void) {
    std::lock_guard<std::mutex> lock(state_mu);
    return last_handle;
}

extern "C" int calib_stub_last_sensor_type(void) {
    std::lock_guard<std::mutex> lock(state_mu);
    return last_type;
}
