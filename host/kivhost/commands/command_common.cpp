#include "commands/command_common.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "common/bounds.h"
#include "common/errors.h"
#include "common/identity.h"
#include "common/input_checks.h"
#include "judge/outcome.h"
#include "phone/calibration_library.h"
#include "phone/device_profile.h"
#include "results/results_db.h"
#include "results/results_store.h"
#include "results/spool.h"
#include "run/module_host.h"

namespace kivhost {

extern const char kDefaultProfileText[];  // profiles/good-phone.toml, compiled in

namespace {

// The profile's SHA-256: of the file as given, or of the built-in text.
std::string profile_sha256(const std::string &path) {
    if (path.empty()) return sha256_hex(kDefaultProfileText);
    // A file whose facts cannot be had yields an empty hash, and the reason is dropped.
    std::string error;
    auto facts = file_facts(path, error);
    return facts ? facts->sha256 : std::string();
}

// A standard output that failed (not one whose reader went away) fails the command as a report
// that cannot be written does; a stop signal's status stands.
int output_failure(int error, int code) {
    if (error == 0) return code;
    std::fprintf(stderr, "kivhost: cannot write standard output: %s\n", std::strerror(error));
    // Success and a failed test both become kExitOutputFailed; a status such as 143 for SIGTERM
    // passes through unchanged.
    return code == 0 || code == kExitFailed ? kExitOutputFailed : code;
}

}  // namespace

bool colour_on(const Console &console) { return colour_wanted(console.terminal(), std::getenv("NO_COLOR")); }

PhoneProfile load_phone(const std::string &path) {
    return {path.empty() ? default_device_profile() : load_device_profile(path), profile_sha256(path)};
}

std::string calibration_choice(const CommonOptions &o, const DeviceProfile &profile) {
    return !o.calibration.empty() ? o.calibration : profile.calibration.value_or("default");
}

std::string switch_phone(const CommonOptions &o, const DeviceProfile &profile) {
    DeviceProfile phone = profile;
    if (o.seed)
        for (sim::SimSensor &sensor : phone.sensors) {
            sensor.signal.seed = static_cast<uint64_t>(*o.seed);
            for (sim::Signal &signal : sensor.alternatives) signal.seed = static_cast<uint64_t>(*o.seed);
        }
    apply_device_profile(phone);
    CalibrationSetup calibration;
    calibration.choice = calibration_choice(o, phone);
    calibration.methods_null = phone.calibration_methods_null;
    calibration.outcomes = phone.calibration_outcomes;
    return offer_calibration_library(calibration);
}

std::vector<NamedFile> kept_files(const std::string &db) {
    std::vector<NamedFile> kept;
    if (!db.empty() && !is_postgres_target(db)) kept = database_files(db, "--db '" + db + "'");
    std::string results = default_results_path(), spool = default_spool_path();
    for (NamedFile &f : database_files(results, "the results database '" + results + "'")) kept.push_back(std::move(f));
    for (NamedFile &f : database_files(spool, "the spool '" + spool + "'")) kept.push_back(std::move(f));
    return kept;
}

Prepared prepare(const CommonOptions &o, const std::vector<NamedFile> &outputs, DeviceProfile *chosen) {
    PhoneProfile phone = load_phone(o.device);
    std::vector<NamedFile> read;
    for (const ProfileFile &f : phone.profile.files)
        read.push_back({f.path, "the " + f.what + " '" + f.path + "' of the device profile", ""});
    check_records_overwrite_nothing(outputs, read);
    kiv_module_t *module = load_module(o.module);
    std::string loaded = switch_phone(o, phone.profile);
    Prepared prepared{module, phone.profile.source, loaded, phone.sha256};
    if (chosen) *chosen = std::move(phone.profile);
    return prepared;
}

ParamList parse_params(const std::vector<std::string> &args) {
    ParamList params;
    std::set<std::string> seen;
    for (const std::string &arg : args) {
        // Splits at the first '=': "a=b=c" gives key "a" with value "b=c", "a=" gives an empty
        // value, and "=x" is refused.
        size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            throw InputError("malformed parameter '" + arg + "': expected key=value");
        std::string key = arg.substr(0, eq);
        if (!seen.insert(key).second) throw InputError("parameter '" + key + "' is given twice");
        params.emplace_back(key, arg.substr(eq + 1));
    }
    // Keys are unique by now, so the order depends on the key alone and not on the order of the
    // arguments.
    std::sort(params.begin(), params.end());
    return params;
}

int finish(Console &console, int code) {
    // The count is taken first, so a signal that already ended the run does not cut this output
    // short; only a further one does.
    int signals = stop_signal_count();
    while (!console.flush(0.1)) {
        if (stop_signal_count() != signals) _exit(output_failure(console.write_error(), code));
    }
    return output_failure(console.write_error(), code);
}

void check_duration(const char *option, double seconds) {
    std::string problem = duration_problem(seconds);
    if (!problem.empty()) throw InputError(std::string(option) + " " + problem);
}

// SIGTERM (15) gives 143. SIGINT (2) gives 130, or no status when ctrl_c_ends_normally is set.
std::optional<int> signal_exit(bool ctrl_c_ends_normally) {
    int signo = stop_signal();
    if (signo == 0 || (signo == SIGINT && ctrl_c_ends_normally)) return std::nullopt;
    return 128 + signo;
}

}  // namespace kivhost
