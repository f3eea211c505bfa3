// Loads a test module and calls its entry points as the factory host does. Each call runs on a
// helper thread while the main thread passes log lines and results on and watches for Ctrl-C,
// so neither a stuck module nor an impatient user leaves kivhost hanging.
#pragma once

#include <kiv_module.h>
#include <kiv_stub.h>

#include <functional>
#include <string>

#include "readings.h"

namespace kivhost {

struct Event {
    enum class Kind { Log, Result };
    Kind kind;
    Clock::time_point at;
    kiv_stub::LogLine log;    // Kind::Log
    kiv_stub::Result result;  // Kind::Result
};

// Once, first thing in main, before any thread exists: loads the unwinder that ending a worker
// needs, gives SIGUSR1 to libkiv's signal_handler and routes Ctrl-C to the host's wait loop.
// A second Ctrl-C quits at once with status 130.
void prepare_process();

// dlopen, dlsym "KIV" and the version check; throws InputError naming the file, the symbol and
// the loader's reason.
kiv_module_t *load_module(const std::string &path);

class Host {
  public:
    using Sink = std::function<void(const Event &)>;

    struct Answer {
        bool returned;  // false: no answer within the timeout; the module is stuck
        int status;
    };

    explicit Host(kiv_module_t *module);

    // Receives every log line and result, on the main thread, in the order they were made.
    void set_sink(Sink sink) { sink_ = std::move(sink); }

    Answer init(double timeout_s);
    Answer run(const std::string &subcmd, const kiv_params_t &params, double timeout_s);
    Answer stop(double timeout_s);  // module_stop, then forgets the ended worker's id
    Answer deinit(double timeout_s);

    // Passes events on until the deadline; false when Ctrl-C ended the wait early.
    bool wait_until(Clock::time_point deadline);

    bool interrupted() const { return interrupted_; }
    bool stuck() const { return stuck_; }
    kiv_module_t *module() const { return module_; }

  private:
    enum class Wake { Done, Deadline, Interrupt };
    Answer call(std::function<int(kiv_module_t *, kiv_params_t &)> entry, kiv_params_t params,
                double timeout_s);
    Wake wait(Clock::time_point deadline, bool for_call);
    void deliver();

    kiv_module_t *module_;
    Sink sink_;
    bool interrupted_ = false;
    bool stuck_ = false;
};

}  // namespace kivhost
