// Loads a test module and calls its entry points as the factory host does. Each call runs on a
// helper thread while the main thread shows what arrives and watches for signals, so neither a
// stuck module nor an impatient user leaves kivhost hanging. What the module's threads hand
// over is kept bounded (event store, stream collector), never queued without limit.
#pragma once

#include <kiv_module.h>
#include <kiv_stub.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/console.h"
#include "run/head_tail.h"
#include "run/station_log.h"
#include "judge/readings.h"

namespace kivhost {

struct LoggedLine {
    int64_t at_ns;
    kiv_stub::LogLine line;
};

struct ResultText {
    int64_t at_ns;
    kiv_stub::Result result;
};

// A line for the live display, in the order it arrived.
struct DisplayEvent {
    enum class Kind { Log, Result };
    Kind kind;
    int64_t at_ns;
    kiv_stub::LogLine log;    // Kind::Log
    kiv_stub::Result result;  // Kind::Result
};

// Which lines the module's threads queue for display.
struct DisplayFilter {
    int log_level = 3;           // show log lines with level >= this
    bool quiet = false;          // no log lines
    bool show_results = true;    // queue each result text (a stream's readings go elsewhere)
    bool hide_reading_lines = false;  // a stream's per-reading log lines repeat the reading
    // Keep a sample of an item's log lines (the first and the last) for its reports and its
    // judgement; when false they are only counted, and a line nothing shows or writes costs no
    // copy.
    bool keep_item_log = true;
};

// What one item (or the time outside items) left: a bounded sample with the totals.
struct Taken {
    std::vector<LoggedLine> log;
    uint64_t log_total = 0;
    std::vector<ResultText> results;  // results other than a stream's readings
    uint64_t results_total = 0;
    std::string last_result;
    int64_t last_result_ns = 0;
};

// The results store: filled on the module's threads with the kill signal blocked, emptied by
// the main thread. Never destroyed (a stuck module thread may still report during exit).
class EventStore {
  public:
    static EventStore &get();

    void set_filter(const DisplayFilter &filter);
    // Every log line also goes to this station log (null: none); set before module_init.
    void set_log_file(LogFile *file) { log_file_ = file; }
    void begin_item();  // from here lines belong to the item, not to the session
    Taken end_item();   // the item's lines; later ones belong to the session again
    Taken session_log();  // lines outside any item (module_init, module_deinit)

    void take_display(std::vector<DisplayEvent> &out, uint64_t &dropped);

    // Module threads. A line that is neither kept, shown nor written is only counted, without
    // a lock.
    void add_log(const kiv_stub::LogView &line);
    void add_result(const char *module, const char *subcmd, const char *text, int length, int type,
                    int64_t at_ns);

  private:
    EventStore() = default;
    struct Record {
        HeadTail<LoggedLine> log;
        HeadTail<ResultText> results;
        std::string last_result;
        int64_t last_result_ns = 0;
    };
    static Taken take(Record &record);
    void set_counting();  // with lock_ held: what the lines nothing takes are, from here on
    static constexpr size_t kDisplayEvents = 4096;

    // Lines of the item that nothing keeps or shows: their level is below count_below_, or they
    // are a stream's reading lines (level below 5, step "print_event") and count_readings_ is
    // set. Written under lock_, read by the module's threads without it; counted_ is added to
    // the item's total when it ends.
    std::atomic<int> count_below_{INT_MIN};
    std::atomic<bool> count_readings_{false};
    std::atomic<uint64_t> counted_{0};

    std::mutex lock_;
    DisplayFilter filter_;          // guarded by lock_
    LogFile *log_file_ = nullptr;   // set before any module call
    bool in_item_ = false;          // guarded by lock_
    Record item_, outside_;         // guarded by lock_
    std::vector<DisplayEvent> display_;  // guarded by lock_
    uint64_t display_dropped_ = 0;       // guarded by lock_
};

// Once, first thing in main, before any thread exists: loads the unwinder that ending a worker
// needs, gives SIGUSR1 to libkiv's signal_handler, ignores SIGPIPE (a closed standard output
// is seen as EPIPE) and SIGXFSZ (a write past `ulimit -f` fails with EFBIG), and routes SIGINT,
// SIGTERM and SIGHUP to the host's wait loop. A second one quits at once with status 128 + its
// number.
void prepare_process();

// The first of SIGINT, SIGTERM and SIGHUP that arrived, or 0; and how many have arrived.
int stop_signal();
int stop_signal_count();

// At a station: the first stop signal interrupts nothing; it only asks the station to end once
// the unit under test is done (deferred_stop_signal() tells which came). A second one quits at
// once, as always.
void defer_stop_signals(bool on);
int deferred_stop_signal();
// At a station: a unit is under test (the first stop signal waits for it), or none is (the
// first stop signal ends the station at its prompt, at once and without a note).
void set_unit_under_test(bool on);

// dlopen, dlsym "KIV" and the version check; throws InputError naming the file, the symbol and
// the loader's reason.
kiv_module_t *load_module(const std::string &path);

// The descriptor's extra sub-commands; "(null)" for a null entry.
std::vector<std::string> extra_commands(const kiv_module_t *module);

// Everything a test needs, set up after all input has been checked.
struct Prepared {
    kiv_module_t *module;
    std::string device;
    std::string calibration;
    std::string device_sha256;  // of the profile as read
};

class Host {
  public:
    struct Answer {
        bool returned;  // false: no answer within the timeout; the module is stuck
        int status;
    };

    explicit Host(kiv_module_t *module);

    // Called on the main thread every time it wakes while waiting, at least 20 times a second.
    void set_tick(std::function<void()> tick) { tick_ = std::move(tick); }

    Answer init(double timeout_s);
    Answer run(const std::string &subcmd, const kiv_params_t &params, double timeout_s);
    Answer stop(double timeout_s);  // module_stop, then forgets the ended worker's id
    Answer deinit(double timeout_s);

    // Waits until the deadline; false when a signal ended the wait early.
    bool wait_until(Clock::time_point deadline);

    bool interrupted() const { return stop_signal() != 0; }
    bool stuck() const { return stuck_; }
    kiv_module_t *module() const { return module_; }

  private:
    enum class Wake { Done, Deadline, Interrupt };
    Answer call(std::function<int(kiv_module_t *, kiv_params_t &)> entry, kiv_params_t params,
                double timeout_s);
    Wake wait(Clock::time_point deadline, bool for_call);

    kiv_module_t *module_;
    std::function<void()> tick_;
    bool told_ = false;  // the "stopping once the module answers" note was shown
    bool stuck_ = false;
};

// The station log, when one was asked for: opened once all input is checked, closed after the
// module's last call.
class StationLog {
  public:
    // Every log line the module's callbacks hand `events` also goes to the file at `path`.
    StationLog(const std::string &path, EventStore &events);
    // False, told on standard error, when a line could not be written.
    bool close(Console &console);
    // The frame of a unit's run (a run with a serial), before and after its lines.
    void mark_unit(bool start, const std::string &serial) {
        if (file_ && !serial.empty()) file_->mark_unit(start, serial);
    }

  private:
    EventStore &events_;
    std::optional<LogFile> file_;
};

// A thread is still inside the module: says so and quits at once with status 1, with no
// unloading and no destructors.
[[noreturn]] void give_up_on_stuck_module(Console &console, const std::string &why);

}  // namespace kivhost
