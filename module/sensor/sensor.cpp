// kiv_sensor.so: the sensor test module that the factory test host loads to test a phone's
// sensors: the board test "pcba", the streaming test "kiv" and "calibration".

#include <dlfcn.h>
#include <errno.h>
#ifdef __GLIBC__
#include <execinfo.h>  // bionic has none before API 33; the phone needs no unwinder set-up
#endif
#include <float.h>
#include <limits.h>
#include <math.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <hardware/hardware.h>
#include <hardware/sensors.h>
#include <hardware/vorn_sensors.h>
#include <kiv_module.h>
#include <libkiv.h>

#include <sensor_calib.h>

#define SOURCE_ID "module/sensor/sensor"
#define LOG(level, step, ...) kiv_log_print((level), __LINE__, SOURCE_ID, (step), __VA_ARGS__)

namespace {

constexpr size_t MODULE_NAME_SIZE = 64;
constexpr size_t RESULT_TEXT_SIZE = 256;
constexpr int BOARD_TEST_ATTEMPTS = 3;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
// A board-test reading must come within this, plus two sampling periods.
constexpr int64_t READING_BOUND_NS = 2 * NS_PER_S;

// Owns sensor_lock, which serialises requests: only module_run takes it. The other lock,
// worker_lock, guards the streaming worker's bookkeeping.
class mutex_locker {
public:
    mutex_locker() { pthread_mutex_init(&mutex, nullptr); }
    ~mutex_locker() { pthread_mutex_destroy(&mutex); }
    mutex_locker(const mutex_locker &) = delete;
    mutex_locker &operator=(const mutex_locker &) = delete;

    pthread_mutex_t mutex;
};

// The "module" parameter of the last "kiv" or "pcba" request. Requests rewrite it under
// sensor_lock while the streaming worker reads it without any lock (a lock there could be left
// held by the host's kill), so it is kept in atomic words behind a sequence count: a reader
// retries until it has copied the text between two equal, even counts.
struct shared_name {
    std::atomic<uint32_t> seq{0};
    std::atomic<uint32_t> words[MODULE_NAME_SIZE / 4] = {};
};

const char *extra_command_list[1] = {"calibration"};

mutex_locker sensor_lock;

// Written by the bring-up with sensor_lock held; read without it by module_stop (through
// sensor_enable) and by the streaming worker, hence atomic.
std::atomic<bool> sensor_ready{false};
std::atomic<int32_t> sensor_count{0};
std::atomic<const sensor_t *> sensor_list{nullptr};
std::atomic<sensors_poll_device_t *> poll_device{nullptr};
calib_module_t *calib_module = nullptr;  // guarded by sensor_lock

// Written by the request paths with sensor_lock held; read by the worker and module_stop.
std::atomic<int32_t> current_type{0};
std::atomic<int32_t> calib_result{-1};
shared_name result_module_name;
std::atomic<int32_t> stream_period_ms{0};

// The streaming worker, if one runs. worker_lock is taken by host threads (requests,
// module_stop, unload), and by the worker only when the host stops it from inside its own print
// callback. Only a holder of the lock sends the kill, so a kill never leaves the lock held.
pthread_mutex_t worker_lock = PTHREAD_MUTEX_INITIALIZER;
bool worker_running = false;  // guarded by worker_lock
pthread_t worker_id;          // guarded by worker_lock

// A worker stopped from inside its own print callback is not killed: that would end the thread
// with worker_lock held and unwind through the host's frames. It ends itself once the callback
// returns, and stays joinable, so that the unload can wait until it has left the module's code.
constexpr int RETIRED_WORKER_SLOTS = 8;
struct retired_worker {
    bool used = false;               // guarded by worker_lock
    pthread_t id{};                  // guarded by worker_lock
    std::atomic<bool> left{false};   // set by the thread itself as it returns
};
retired_worker retired_workers[RETIRED_WORKER_SLOTS];  // guarded by worker_lock, but `left`
std::atomic<bool> detached_left{false};  // `left` of a worker that found every slot taken

// On a worker's thread, once the host has stopped it from its callback: what it sets on leaving.
thread_local std::atomic<bool> *own_retirement = nullptr;

// ---- small helpers ------------------------------------------------------------------------

// atoi's results for ordinary text; out-of-range text is clamped instead of undefined.
int32_t text_to_int(const char *text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t param_int(kiv_params_t &params, const char *key) { return text_to_int(params[key].c_str()); }

double param_double(kiv_params_t &params, const char *key) {
    return strtod(params[key].c_str(), nullptr);
}

// Double to float as the hardware rounds it, without the undefined out-of-range conversion.
float limit_to_float(double value) {
    const double overflow = static_cast<double>(FLT_MAX) + ldexp(1.0, 103);  // FLT_MAX + half ulp
    if (value >= overflow) return INFINITY;
    if (value <= -overflow) return -INFINITY;
    if (value > FLT_MAX) return FLT_MAX;
    if (value < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(value);
}

// The system's description of a negative result code.
const char *error_text(int result) {
    long long code = -static_cast<long long>(result);
    if (code > INT_MAX || code < INT_MIN) code = INT_MAX;
    return strerror(static_cast<int>(code));
}

int64_t monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

void sleep_ns(int64_t ns) {
    if (ns <= 0) return;
    timespec left = {static_cast<time_t>(ns / NS_PER_S), static_cast<long>(ns % NS_PER_S)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void sleep_us(int64_t us) { sleep_ns(us * 1000); }

// A killable thread is created with SIGUSR1 blocked and unblocks it itself once it runs: a
// kill sent meanwhile stays pending instead of landing in the thread runtime's own start-up.
struct saved_mask {
    sigset_t old;
};

void block_kill_signal(saved_mask *saved) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, &saved->old);
}

void restore_kill_signal(const saved_mask *saved) { pthread_sigmask(SIG_SETMASK, &saved->old, nullptr); }

int create_killable_thread(pthread_t *thread, void *(*start)(void *), void *arg) {
    saved_mask saved;
    block_kill_signal(&saved);
    int error = pthread_create(thread, nullptr, start, arg);
    restore_kill_signal(&saved);
    return error;
}

__attribute__((noinline)) void unblock_kill_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Writers hold sensor_lock, so there is one at a time. Each word is stored with release after
// the odd count: a reader that sees a new word also sees the count changed. A reader loads the
// words with acquire, so its final look at the count cannot move before them.
void store_module_name(const char *text) {
    char bytes[MODULE_NAME_SIZE] = {};
    strncpy(bytes, text, MODULE_NAME_SIZE - 1);
    uint32_t seq = result_module_name.seq.load(std::memory_order_relaxed);
    result_module_name.seq.store(seq + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < MODULE_NAME_SIZE / 4; i++) {
        uint32_t word;
        memcpy(&word, bytes + 4 * i, 4);
        result_module_name.words[i].store(word, std::memory_order_release);
    }
    result_module_name.seq.store(seq + 2, std::memory_order_release);
}

// A whole, never torn copy of result_module_name.
void copy_module_name(char out[MODULE_NAME_SIZE]) {
    for (;;) {
        uint32_t before = result_module_name.seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        for (size_t i = 0; i < MODULE_NAME_SIZE / 4; i++) {
            uint32_t word = result_module_name.words[i].load(std::memory_order_acquire);
            memcpy(out + 4 * i, &word, 4);
        }
        if (result_module_name.seq.load(std::memory_order_relaxed) == before) break;
    }
    out[MODULE_NAME_SIZE - 1] = '\0';
}

void append_text(char *text, size_t size, const char *tail) {
    size_t used = strlen(text);
    size_t room = size - 1 - used;
    size_t add = strlen(tail);
    if (add > room) add = room;
    memcpy(text + used, tail, add);
    text[used + add] = '\0';
}

// ---- sensor types and names ---------------------------------------------------------------

// How a reading of a type is read: its three axes, its first value only, or not at all.
enum class reading_form : uint8_t { three_axes, one_value, none };

// Everything the module decides by sensor type. The board test and the result text read the
// same forms for codes 1 to 13, but the board test judges no hall reading.
struct type_entry {
    int32_t code;
    const char *prefix;        // the "type" parameter's first three letters
    const char *display;       // the name in log lines and result texts
    reading_form board;        // what the board test judges
    reading_form text;         // what the result text prints
    bool calibration_line;     // the result text ends with the last calibration's outcome
    bool calibration_capable;  // do_calibration calibrates it
};

constexpr reading_form AXES = reading_form::three_axes;
constexpr reading_form VALUE = reading_form::one_value;
constexpr reading_form NONE = reading_form::none;

const type_entry type_table[] = {
    {SENSOR_TYPE_ACCELEROMETER, "acc", "Acc", AXES, AXES, true, true},
    {SENSOR_TYPE_MAGNETIC_FIELD, "mag", "Mag", AXES, AXES, false, false},
    {SENSOR_TYPE_ORIENTATION, "ori", "Ori", AXES, AXES, false, false},
    {SENSOR_TYPE_GYROSCOPE, "gyr", "Gyr", AXES, AXES, true, false},
    {SENSOR_TYPE_LIGHT, "lig", "Lux", VALUE, VALUE, true, true},
    {SENSOR_TYPE_PRESSURE, "bar", "Bar", VALUE, VALUE, false, false},
    {SENSOR_TYPE_TEMPERATURE, "tmp", "Tmp", VALUE, VALUE, false, false},
    {SENSOR_TYPE_PROXIMITY, "pro", "Prx", VALUE, VALUE, true, true},
    {SENSOR_TYPE_GRAVITY, "grv", "Grv", AXES, AXES, false, false},
    {SENSOR_TYPE_LINEAR_ACCELERATION, "lac", "Lac", AXES, AXES, false, false},
    {SENSOR_TYPE_ROTATION_VECTOR, "rot", "Rot", AXES, AXES, false, false},
    {SENSOR_TYPE_RELATIVE_HUMIDITY, "hum", "Hum", VALUE, VALUE, false, false},
    {SENSOR_TYPE_AMBIENT_TEMPERATURE, "tam", "Tam", VALUE, VALUE, false, false},
    {SENSOR_TYPE_HALL, "hal", "Hal", NONE, VALUE, false, false},
};

// Every code outside the table: no name, no form, no calibration.
const type_entry unknown_type = {0, "", "ukn", NONE, NONE, false, false};

const type_entry &type_of(int32_t code) {
    for (const type_entry &entry : type_table) {
        if (entry.code == code) return entry;
    }
    return unknown_type;
}

int32_t get_sensor_type(const char *name) {
    for (const type_entry &entry : type_table) {
        if (strncmp(name, entry.prefix, 3) == 0) return entry.code;
    }
    LOG(5, "get_sensor_type", "invalid device name: %s", name);
    return 0;
}

const char *sensor_type_name(int32_t code) { return type_of(code).display; }

// ---- sensor bring-up ----------------------------------------------------------------------

// A version-1 device may leave setDelay null and take periods through batch only; a null entry
// of any device is never called. Neither result is looked at, as setDelay's is not.
void set_sampling_period(sensors_poll_device_t *dev, int handle, int64_t period_ns) {
    if (dev->setDelay != nullptr) {
        dev->setDelay(dev, handle, period_ns);
        return;
    }
    if (dev->common.version < SENSORS_DEVICE_API_VERSION_1_0) return;
    sensors_poll_device_1_t *dev1 = reinterpret_cast<sensors_poll_device_1_t *>(dev);
    if (dev1->batch != nullptr) dev1->batch(dev1, handle, 0, period_ns, 0);
}

// A device without activate refuses every switch as an invalid call would.
int activate_sensor(sensors_poll_device_t *dev, int handle, int enabled) {
    if (dev->activate == nullptr) return -EINVAL;
    return dev->activate(dev, handle, enabled);
}

void load_calibration_library() {
    void *handle = dlopen(CALIB_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        LOG(5, "sensor_init", "VORN SENSOR: 'sensor_calibrate.so' dlopen fail");
        return;
    }
    calib_module = static_cast<calib_module_t *>(dlsym(handle, CALIB_MODULE_SYMBOL));
    if (calib_module == nullptr) {
        LOG(5, "sensor_init", "VORN SENSOR: symbol(%s) loading fail\n", CALIB_MODULE_SYMBOL);
        dlclose(handle);
    }
}

void sensor_init() {
    LOG(3, "sensor_init", "start sensor initial");
    if (sensor_ready.load()) {
        LOG(3, "sensor_init", "Sensor already initialized success, device count=%d",
            sensor_count.load());
        return;
    }

    const hw_module_t *hw_module = nullptr;
    int r = hw_get_module(SENSORS_HARDWARE_MODULE_ID, &hw_module);
    if (r != 0) {
        LOG(5, "sensor_init", "VORN SENSOR: hw_get_module() call failed, error=%s\n", error_text(r));
        return;
    }
    sensors_module_t *module = reinterpret_cast<sensors_module_t *>(const_cast<hw_module_t *>(hw_module));

    hw_device_t *device = reinterpret_cast<hw_device_t *>(poll_device.load());
    r = hw_module->methods->open(hw_module, SENSORS_HARDWARE_POLL, &device);
    poll_device.store(reinterpret_cast<sensors_poll_device_t *>(device));
    if (r != 0) {
        LOG(5, "sensor_init", "VORN SENSOR: sensors_open() call failed, error=%s\n", error_text(r));
        return;
    }
    if (device == nullptr) {
        LOG(5, "sensor_init", "VORN SENSOR: sensors_open() returned no device");
        return;
    }

    const sensor_t *list = sensor_list.load();
    int32_t count = module->get_sensors_list(module, &list);
    sensor_list.store(list);
    sensor_count.store(count);
    if (count > 0 && list == nullptr) {
        LOG(5, "sensor_init", "VORN SENSOR: get_sensors_list() returned no list(sensor count=%d)", count);
        return;
    }
    LOG(2, "sensor_init", "VORN SENSOR: start activate all sensor(sensor count=%d)", count);

    sensors_poll_device_t *dev = poll_device.load();
    for (int32_t i = 0; i < count; i++) {
        r = activate_sensor(dev, list[i].handle, 0);
        if (r != 0) {
            LOG(5, "sensor_init", "VORN SENSOR: sensor(%s) activate failed, error=%s\n", list[i].name,
                error_text(r));
        } else {
            LOG(3, "sensor_init", "VORN SENSOR: sensor(%s), type(%d) activate success\n", list[i].name,
                list[i].type);
        }
    }
    sensor_ready.store(true);

    load_calibration_library();
}

// ---- sensor switching and events ----------------------------------------------------------

// The first entry of the type in list order; later entries of the same type are never used.
const sensor_t *find_sensor(const sensor_t *list, int32_t count, int32_t type) {
    for (int32_t i = 0; list != nullptr && i < count; i++) {
        if (list[i].type == type) return &list[i];
    }
    return nullptr;
}

int32_t sensor_enable(int32_t type, int32_t period_ms, bool on) {
    const char *name = sensor_type_name(type);
    const char *word = on ? "enable" : "disable";
    LOG(3, "sensor_enable", "start sensor(%s) %s", name, word);

    const sensor_t *list = sensor_list.load();
    sensors_poll_device_t *dev = poll_device.load();
    if (type < 1 || list == nullptr || dev == nullptr) {
        LOG(5, "sensor_enable", "Empty sensor list or invalid sensor type: %d", type);
        return -1;
    }

    const sensor_t *entry = find_sensor(list, sensor_count.load(), type);
    if (entry == nullptr) {
        LOG(5, "sensor_enable", "sensor(%s) no find in the sensor list\n", name);
        return -1;
    }

    if (on) set_sampling_period(dev, entry->handle, static_cast<int64_t>(period_ms) * NS_PER_MS);
    int r = activate_sensor(dev, entry->handle, on ? 1 : 0);
    if (r != 0) {
        LOG(5, "sensor_enable", "sensor(%s) %s failed, error=%s\n", entry->name, word, error_text(r));
        return r;
    }
    LOG(3, "sensor_enable", "sensor(%s) %s success\n", entry->name, word);
    return 0;
}

// Polls until the record holds a fresh event of the type; true when it does. Events of other
// types (other sensors, meta-data, additional information) are dropped. With a deadline
// (monotonic nanoseconds) it gives up there; polls that deliver nothing, as a device without
// poll does, are paced at 1 ms. Runs on threads the host may kill at any instruction: no frame
// here has cleanups.
bool get_sensor_data(int32_t type, sensors_event_t *event, const int64_t *deadline_ns) {
    sensors_poll_device_t *dev = poll_device.load();
    if (event == nullptr || dev == nullptr) {
        LOG(5, "get_sensor_data", "invalid device addr value or parameter");
        return false;
    }
    for (;;) {
        if (deadline_ns != nullptr && monotonic_ns() >= *deadline_ns) return false;
        int n = dev->poll != nullptr ? dev->poll(dev, event, 1) : 0;
        if (n < 1) {
            sleep_ns(NS_PER_MS);
            continue;
        }
        if (event->type == type) return true;
    }
}

// ---- result reporting ---------------------------------------------------------------------

const char *calibration_outcome(int32_t result) {
    if (result == 3) return "not support \n";
    if (result == 0) return "success \n";
    return "failed \n";
}

// Called by the board test under sensor_lock and by the streaming worker without it; the
// worker may be killed anywhere in here, so nothing here allocates or has cleanups. subcmd is
// the sub-command the text reports to the host: "pcba" or "kiv".
void print_event(const sensors_event_t *event, const kiv_module_t *module, const char *subcmd) {
    char text[RESULT_TEXT_SIZE];
    memset(text, 0, sizeof text);
    if (event == nullptr || module == nullptr) {
        LOG(3, "print_event", "parameter error");
        return;
    }

    int32_t t = event->type;
    const type_entry &kind = type_of(t);
    const char *name = kind.display;
    double x = event->data[0], y = event->data[1], z = event->data[2];
    if (kind.text == reading_form::three_axes) {
        snprintf(text, sizeof text, "%s\nx = %5.5f\ny = %5.5f\nz = %5.5f\n", name, x, y, z);
        LOG(3, "print_event", "VORN SENSOR: from sensor(%s) received data: x=%5.5f, y=%5.5f, z=%5.5f",
            name, x, y, z);
    } else if (kind.text == reading_form::one_value) {
        snprintf(text, sizeof text, "%s\nvalue = %5.5f\n", name, x);
        LOG(3, "print_event", "VORN SENSOR: from sensor(%s) received data: value=%5.5f", name, x);
    } else {
        LOG(5, "print_event", "VORN SENSOR: received unknown sensor type: %d", t);
    }
    if (kind.calibration_line) {
        append_text(text, sizeof text, "calibration result = ");
        append_text(text, sizeof text, calibration_outcome(calib_result.load()));
    }
    int length = static_cast<int>(strlen(text));

    kiv_print_callback_t callback = __atomic_load_n(&module->print_callback, __ATOMIC_ACQUIRE);
    if (callback == nullptr) {
        LOG(5, "print_event", "print callback not set");
        return;
    }
    char module_name[MODULE_NAME_SIZE];
    copy_module_name(module_name);
    callback(module_name, subcmd, text, length, 2);
}

// ---- calibration --------------------------------------------------------------------------

int32_t do_calibration(int32_t type, kiv_params_t &params) {
    const char *name = sensor_type_name(type);
    LOG(3, "do_calibration", "start sensor(%s) calibration", name);

    const sensor_t *entry = find_sensor(sensor_list.load(), sensor_count.load(), type);
    bool capable = entry != nullptr && type_of(type).calibration_capable;

    int32_t data_type = param_int(params, "data_type");
    int32_t test_type = param_int(params, "test_type");
    LOG(2, "do_calibration", "sensor(%s) data type: %d, test type: %d", name, data_type, test_type);
    if (!capable) {
        LOG(3, "do_calibration", "sensor(%s) no support calibrate", name);
        return -1;
    }

    if (sensor_enable(type, 0, false) != 0) return -1;
    sleep_us(500000);

    int32_t result = -1;
    if (calib_module != nullptr && calib_module->calib_methods != nullptr &&
        calib_module->calib_methods->calibrate != nullptr) {
        calib_params_t calib_params;
        memset(&calib_params, 0, sizeof calib_params);
        calib_params.test_type = test_type;
        calib_params.data_type = data_type;
        result = calib_module->calib_methods->calibrate(entry, &calib_params);
    }
    LOG(3, "do_calibration", "sensor(%s) calibrate %s", name, result == 0 ? "success" : "fail");
    return result;
}

int32_t module_run_calibration(kiv_params_t &params) {
    int32_t type = get_sensor_type(params["type"].c_str());
    current_type.store(type);
    int32_t result = do_calibration(type, params);
    calib_result.store(result);
    sleep_us(1000000);
    sensor_enable(type, param_int(params, "delay"), true);
    return result;
}

// ---- board test ---------------------------------------------------------------------------

bool test_event(const sensors_event_t *reading, kiv_params_t &params) {
    int32_t t = reading->type;
    const type_entry &kind = type_of(t);
    const char *name = kind.display;
    double x = reading->data[0], y = reading->data[1], z = reading->data[2];

    if (kind.board == reading_form::three_axes) {
        double x_min = param_double(params, "x_min_limit");
        double x_max = param_double(params, "x_max_limit");
        double y_min = param_double(params, "y_min_limit");
        double y_max = param_double(params, "y_max_limit");
        double z_min = param_double(params, "z_min_limit");
        double z_max = param_double(params, "z_max_limit");
        LOG(3, "test_event",
            "limitation for sensor(%s): x(min=%5.5f,max=%5.5f), y(min=%5.5f,max=%5.5f), "
            "\t\t\t\t\t\tz(min=%5.5f,max=%5.5f), data(x=%5.5f,y=%5.5f,z=%5.5f)",
            name, x_min, x_max, y_min, y_max, z_min, z_max, x, y, z);
        bool pass = inside_float(reading->data[0], limit_to_float(x_min), limit_to_float(x_max)) &&
                    inside_float(reading->data[1], limit_to_float(y_min), limit_to_float(y_max)) &&
                    inside_float(reading->data[2], limit_to_float(z_min), limit_to_float(z_max));
        LOG(3, "test_event", "sensor(%s) data(x=%5.5f,y=%5.5f,z=%5.5f) test %s", name, x, y, z,
            pass ? "success" : "fail");
        return pass;
    }
    if (kind.board == reading_form::one_value) {
        double min = param_double(params, "min_limit");
        double max = param_double(params, "max_limit");
        LOG(3, "test_event", "limitation for sensor(%s): value(min=%5.5f,max=%5.5f), data(value=%5.5f)",
            name, min, max, x);
        bool pass = inside_float(reading->data[0], limit_to_float(min), limit_to_float(max));
        LOG(3, "test_event", "sensor(%s) data(value=%5.5f) test %s", name, x, pass ? "success" : "fail");
        return pass;
    }
    LOG(5, "test_event", "VORN SENSOR: received unknown sensor type: %d", t);
    return false;
}

// One board-test reading is taken on a reader thread, so that a HAL whose poll never returns
// cannot hold the host's thread (and sensor_lock): past the bound, the reader is killed.
enum reader_state : int { READER_RUNNING, READER_DONE, READER_ABANDONED };

struct reader_job {
    int32_t type;
    int64_t deadline_ns;
    int done_fd;
    bool fresh;
    std::atomic<int> state;
    sensors_event_t event;
};

void *board_reader(void *arg) {
    signal(SIGUSR1, signal_handler);
    unblock_kill_signal();
    reader_job *job = static_cast<reader_job *>(arg);
    job->fresh = get_sensor_data(job->type, &job->event, &job->deadline_ns);
    if (job->state.exchange(READER_DONE) == READER_ABANDONED) {
        // The board test has given up on us and is about to kill this thread: wait for it, so
        // the kill always finds a live thread.
        for (;;) pause();
    }
    uint64_t one = 1;
    ssize_t written = write(job->done_fd, &one, sizeof one);
    (void)written;
    return nullptr;
}

bool wait_readable(int fd, int64_t deadline_ns) {
    for (;;) {
        int64_t left = deadline_ns - monotonic_ns();
        if (left < 0) left = 0;
        timespec timeout = {static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
        pollfd pfd = {fd, POLLIN, 0};
        int n = ppoll(&pfd, 1, &timeout, nullptr);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// The period a HAL samples at for a requested one: no longer than the sensor's maxDelay
// (microseconds) where it gives one, and than a second where it gives none. This, not the
// request, bounds a wait, so an absurd "delay" cannot hold sensor_lock for days.
int64_t sampling_period_ns(const sensor_t *entry, int32_t period_ms) {
    if (period_ms <= 0) return 0;
    int64_t requested_us = static_cast<int64_t>(period_ms) * 1000;
    int64_t longest_us = 1000000;
    if (entry != nullptr && entry->maxDelay > 0) longest_us = static_cast<int64_t>(entry->maxDelay);
    return (requested_us < longest_us ? requested_us : longest_us) * 1000;
}

// Takes one reading of the type within the board test's bound; false when none came.
bool read_with_bound(int32_t type, int32_t period_ms, sensors_event_t *reading) {
    int64_t period_ns =
        sampling_period_ns(find_sensor(sensor_list.load(), sensor_count.load(), type), period_ms);
    reader_job job;
    job.type = type;
    job.deadline_ns = monotonic_ns() + READING_BOUND_NS + 2 * period_ns;
    job.fresh = false;
    job.state.store(READER_RUNNING);
    memset(&job.event, 0, sizeof job.event);
    job.done_fd = eventfd(0, EFD_CLOEXEC);
    if (job.done_fd < 0) {
        // No way to wait for a reader: read here, still bounded while poll returns.
        return get_sensor_data(type, reading, &job.deadline_ns);
    }

    signal(SIGUSR1, signal_handler);
    pthread_t reader;
    if (create_killable_thread(&reader, board_reader, &job) != 0) {
        close(job.done_fd);
        return get_sensor_data(type, reading, &job.deadline_ns);
    }
    bool reader_done = wait_readable(job.done_fd, job.deadline_ns);
    if (!reader_done) reader_done = job.state.exchange(READER_ABANDONED) == READER_DONE;
    if (reader_done) {
        pthread_join(reader, nullptr);
    } else {
        kill_thread(static_cast<long>(reader));
    }
    close(job.done_fd);
    if (!reader_done || !job.fresh) return false;
    *reading = job.event;
    return true;
}

int32_t module_run_pcba(const kiv_module_t *module, kiv_params_t &params) {
    LOG(3, "module_run_pcba", "run pcba start for module:[%s]", module->name);
    int32_t type = get_sensor_type(params["type"].c_str());
    current_type.store(type);
    store_module_name(params["module"].c_str());
    int32_t delay = param_int(params, "delay");
    const char *name = sensor_type_name(type);

    if (sensor_enable(type, delay, true) != 0) {
        LOG(5, "module_run_pcba", "VORN SENSOR: sensor(%s) enable fail", name);
        return -1;
    }

    sensors_event_t reading;
    memset(&reading, 0, sizeof reading);
    bool have_reading = false;
    int32_t result = -1;
    for (int attempts_left = BOARD_TEST_ATTEMPTS; attempts_left > 0; attempts_left--) {
        if (read_with_bound(type, delay, &reading)) {
            have_reading = true;
            if (test_event(&reading, params)) {
                result = 0;
                break;
            }
        } else {
            LOG(5, "module_run_pcba", "VORN SENSOR: sensor(%s) no data received", name);
        }
        LOG(5, "module_run_pcba", "VORN SENSOR: sensor(%s) data test fail, start retry", name);
    }

    sensor_enable(type, 0, false);
    if (have_reading) print_event(&reading, module, "pcba");
    LOG(3, "module_run_pcba", "run pcba finished for module:[%s]", module->name);
    return result;
}

// ---- streaming test -----------------------------------------------------------------------

// The streaming worker. The host ends it with a kill, at any instruction: it holds no lock,
// owns nothing that needs releasing, and no frame on its path has cleanups (glibc would unwind
// them and terminate; bionic's pthread_exit skips them, so neither may be relied on). Stopped
// from inside its own print callback instead, it returns once the callback has. signal() keeps
// the handler installed after a delivery (BSD semantics, on bionic as with glibc's default).
void *run_test(void *arg) {
    own_retirement = nullptr;  // the first use of its thread-local may allocate: before any kill
    signal(SIGUSR1, signal_handler);
    unblock_kill_signal();
    if (arg == nullptr) {
        LOG(5, "run_test", "NULL point received");
        return nullptr;
    }
    const kiv_module_t *module = static_cast<const kiv_module_t *>(arg);
    sensors_event_t event;
    for (;;) {
        int32_t type = current_type.load();
        if (!get_sensor_data(type, &event, nullptr)) {
            int64_t period = static_cast<int64_t>(stream_period_ms.load()) * NS_PER_MS;
            sleep_ns(period > NS_PER_MS ? period : NS_PER_MS);
            continue;
        }
        print_event(&event, module, "kiv");
        if (own_retirement != nullptr) {
            own_retirement->store(true, std::memory_order_release);
            return nullptr;
        }
    }
}

// The calling worker, stopped from its own callback, is marked to end itself. Caller holds
// worker_lock.
void retire_own_worker() {
    for (retired_worker &slot : retired_workers) {
        if (slot.used) continue;
        slot.used = true;
        slot.id = pthread_self();
        slot.left.store(false);
        own_retirement = &slot.left;
        return;
    }
    // Eight callbacks still running after their stop: this one can no longer be waited for.
    pthread_detach(pthread_self());
    own_retirement = &detached_left;
}

// Joins the retired workers that have left (all of them with `wait`), never the caller itself.
// Joining one that has left takes no time. Caller holds worker_lock; it is released while
// waiting, since a retired worker's callback may still call in.
void join_retired_workers(bool wait) {
    for (retired_worker &slot : retired_workers) {
        if (!slot.used || pthread_equal(slot.id, pthread_self())) continue;
        if (!wait && !slot.left.load(std::memory_order_acquire)) continue;
        pthread_t id = slot.id;
        slot.used = false;
        if (wait) pthread_mutex_unlock(&worker_lock);
        pthread_join(id, nullptr);
        if (wait) pthread_mutex_lock(&worker_lock);
    }
}

// Ends the streaming worker. kill_thread gets the running worker's id, or -1 when none runs
// or the caller is the worker itself (a stale id could name another thread of the host by
// now); it returns once the worker has ended. `always`: call kill_thread even when none runs.
void end_worker(bool always) {
    pthread_mutex_lock(&worker_lock);
    join_retired_workers(false);
    if (worker_running || always) {
        long id = -1;
        if (worker_running && pthread_equal(worker_id, pthread_self())) {
            retire_own_worker();
        } else if (worker_running) {
            id = static_cast<long>(worker_id);
        }
        worker_running = false;
        kill_thread(id);
    }
    pthread_mutex_unlock(&worker_lock);
}

int32_t module_run_kiv(const kiv_module_t *module, kiv_params_t &params) {
    LOG(3, "module_run_kiv", "run kiv start for module:[%s]", module->name);
    end_worker(false);

    int32_t type = get_sensor_type(params["type"].c_str());
    current_type.store(type);
    calib_result.store(do_calibration(type, params));
    sleep_us(1000000);
    store_module_name(params["module"].c_str());
    int32_t delay = param_int(params, "delay");

    int32_t r = sensor_enable(type, delay, true);
    if (r != 0) {
        LOG(5, "module_run_kiv", "VORN SENSOR: sensor(%s) enable fail", sensor_type_name(type));
        return r;
    }
    stream_period_ms.store(delay);

    kiv_module_t *record = const_cast<kiv_module_t *>(module);
    pthread_mutex_lock(&worker_lock);
    signal(SIGUSR1, signal_handler);  // before the worker exists: an early kill must not end the host
    pthread_t thread;
    int error = create_killable_thread(&thread, run_test, record);
    if (error != 0) {
        pthread_mutex_unlock(&worker_lock);
        LOG(5, "module_run_kiv", "Can't create pthread, error=%s\n", strerror(error));
        return -1;
    }
    record->worker_thread = thread;
    worker_id = thread;
    worker_running = true;
    pthread_mutex_unlock(&worker_lock);

    LOG(2, "module_run_kiv", "create thread(thread id=%lu) for module:[%s]",
        static_cast<unsigned long>(thread), module->name);
    LOG(3, "module_run_kiv", "run kiv finished for module:[%s]", module->name);
    return 0;
}

// ---- entry points -------------------------------------------------------------------------

int module_init(const kiv_module_t *module, kiv_params_t &params) {
    (void)params;
    if (module == nullptr) {
        LOG(5, "module_init", "NULL point received");
        return -1;
    }
    LOG(3, "module_init", "module init start for module:[%s]", module->name);
    LOG(3, "module_init", "module init finished for module:[%s]", module->name);
    return 0;
}

int module_deinit(const kiv_module_t *module) {
    if (module == nullptr) {
        LOG(5, "module_deinit", "NULL point received");
        return -1;
    }
    LOG(3, "module_deinit", "module deinit start for module:[%s]", module->name);
    sensor_ready.store(false);
    LOG(3, "module_deinit", "module deinit finished for module:[%s]", module->name);
    return 0;
}

int module_run(const kiv_module_t *module, const char *subcmd, kiv_params_t &params) {
    if (module == nullptr || subcmd == nullptr) {
        LOG(5, "module_run", "NULL point received");
        return -1;
    }
    const char *shown = subcmd[0] != '\0' ? subcmd : "\"\"";
    LOG(3, "module_run", "module run start for module:[%s], subcmd=%s", module->name, shown);
    pthread_mutex_lock(&sensor_lock.mutex);
    sensor_init();

    int32_t result;
    if (strcmp(subcmd, "kiv") == 0) {
        result = module_run_kiv(module, params);
    } else if (strcmp(subcmd, "pcba") == 0) {
        result = module_run_pcba(module, params);
    } else if (strcmp(subcmd, "calibration") == 0) {
        result = module_run_calibration(params);
    } else {
        LOG(5, "module_run", "Received invalid command: %s", shown);
        result = -1;
    }

    LOG(3, "module_run", "module run finished for module:[%s], subcmd=%s", module->name, shown);
    pthread_mutex_unlock(&sensor_lock.mutex);
    return result;
}

int module_stop(const kiv_module_t *module) {
    if (module == nullptr) {
        LOG(5, "module_stop", "NULL point received");
        return -1;
    }
    LOG(3, "module_stop", "module stop start for module:[%s]", module->name);
    end_worker(true);
    sensor_enable(current_type.load(), 0, false);
    LOG(3, "module_stop", "module stop finished for module:[%s]", module->name);
    return 0;
}

const kiv_module_methods_t module_methods = {module_init, module_deinit, module_run, module_stop};

#ifdef __GLIBC__
// glibc's first pthread_exit of a process opens the unwinder, under the loader's lock. A kill
// during dlclose (which holds that lock, waiting for the worker to end) would deadlock on it,
// so have it opened now: one backtrace sets up the same unwinder link. Bionic's pthread_exit
// does not unwind at all, so on the phone there is nothing to set up.
__attribute__((constructor)) void module_load() {
    dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_NODELETE);
    void *frame[1];
    backtrace(frame, 1);
}
#endif

// No code of this library may run after it is unloaded: end a stream that still runs, and
// wait for a worker stopped from its callback to leave.
__attribute__((destructor)) void module_unload() {
    end_worker(false);
    pthread_mutex_lock(&worker_lock);
    join_retired_workers(true);
    pthread_mutex_unlock(&worker_lock);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) kiv_module_t KIV = {
    KIV_MODULE_VERSION,
    "Sensor",
    "Vorn factory test",
    &module_methods,
    0,
    extra_command_list,
    1,
    nullptr,
    static_cast<pthread_t>(-1),
};
}
