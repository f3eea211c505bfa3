// What the commands that load the module share: the options every one takes, the simulated
// phone and the module set up once all input is checked, the station log, and how a command
// ends (its exit status, a stuck module, a stop signal, a standard output that failed).
#pragma once

#include <kiv_module.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/install_layout.h"
#include "input/test_plan.h"
#include "phone/device_profile.h"
#include "run/module_host.h"
#include "run/station_log.h"
#include "run/stream_recorder.h"

namespace kivhost {

struct CommonOptions {
    std::string module = in_lib_dir(KIVHOST_DEFAULT_MODULE);
    std::string device;       // empty: the built-in phone
    std::string calibration;  // empty: as the profile says, else "default"
    std::optional<int> log_level;
    bool quiet = false;
    std::string log_file;  // empty: no station log
    bool allow_unknown_params = false;
    // Who and where, for the reports; a plan's station and line are overridden by these.
    std::string serial, station, line, operator_name;
    std::optional<int64_t> seed;  // every simulated sensor's noise seed, over the profile's
};

// Colour for PASS and FAIL on a terminal, unless NO_COLOR asks for none.
bool colour_on(const Console &console);

// A device profile as read, and its SHA-256 (of the file as given, or of the built-in text).
struct PhoneProfile {
    DeviceProfile profile;
    std::string sha256;
};
// `path` empty: the built-in phone. Throws InputError.
PhoneProfile load_phone(const std::string &path);

// The calibration library a profile asks for, unless --calibration chose one.
std::string calibration_choice(const CommonOptions &o, const DeviceProfile &profile);

// Puts a phone behind the simulated HAL (with --seed over its noise) and sets the calibration
// library's outcomes, between runs only: the module brings the phone up again at its next
// request after module_deinit. Returns the calibration library loaded, or "none".
std::string switch_phone(const CommonOptions &o, const DeviceProfile &profile);

// Loads the device profile, the module and the calibration library. `outputs` are the files the
// run writes: none may overwrite a file the profile plays or builds on. Throws InputError.
// `phone`, when given, gets the profile put behind the HAL.
Prepared prepare(const CommonOptions &o, const std::vector<NamedFile> &outputs, DeviceProfile *phone = nullptr);

// Every file kivhost keeps, which no output may name: the results database `db` (when it is a
// file), the default one and the spool, each with the -wal and -shm files SQLite keeps beside it.
std::vector<NamedFile> kept_files(const std::string &db = "");

// "key=value" arguments as the module will receive them, in key order. Throws InputError.
ParamList parse_params(const std::vector<std::string> &args);

// The end of a command: what is left of standard output is written, however slow the reader,
// unless a stop signal comes while kivhost waits for it; then it quits at once (the reports
// are already whole on disk). Returns the exit status, 3 when standard output failed.
int finish(Console &console, int code);

// Throws InputError when `seconds` is no duration kivhost accepts.
void check_duration(const char *option, double seconds);

// The exit status a stop signal asks for: 128 + its number. Ctrl-C is also the way to end a
// stream that was given no duration, and that end is no failure.
std::optional<int> signal_exit(bool ctrl_c_ends_normally);

}  // namespace kivhost
