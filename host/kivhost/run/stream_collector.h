// What a stream's readings leave behind, collected on the module's worker thread as each one
// arrives: the running figures, the first and the last readings as a sample, and a bounded
// queue of readings for the live display. Nothing here allocates, locks or waits, and no
// frame on the worker's path has cleanups: module_stop may end the worker at any
// instruction, and the main thread may be slow, or blocked on a slow standard output.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/bounds.h"
#include "judge/readings.h"
#include "run/stream_recorder.h"

namespace kivhost {

struct TextSlot {
    int64_t at_ns;
    uint64_t index;  // the reading's number in the stream, from 1; 0 for a text with none
    int length;      // as the module gave it; the text below may be cut to kResultBytes
    int type;
    uint32_t kept;   // bytes of text kept
    char module[64];
    char text[bounds::kResultBytes];
};

class StreamCollector {
  public:
    // The one collector of the process; never destroyed, as a module thread that kivhost gave
    // up on may still report into it during exit.
    static StreamCollector &get();

    // Main thread: before module_run, so that readings sent before it returns count too.
    // `display`: queue readings for the live display; `record`: hand every reading to it.
    void start(bool display, RecordWriter *record = nullptr);
    // Main thread, once module_stop has ended the worker: no more readings are taken.
    void finish();
    bool active() const { return active_.load(std::memory_order_acquire); }

    // The print callback's side, on the worker thread.
    void add(const char *module, const char *text, int length, int type, int64_t at_ns);

    // Any thread: readings taken so far.
    uint64_t readings() const { return count_.load(std::memory_order_relaxed); }

    // Main thread: readings queued for display since the last call, and how many the queue had
    // no room for.
    void take_display(std::vector<TextSlot> &out, uint64_t &dropped);

    // Main thread, after finish(): the figures of every reading, and the kept readings in order
    // (the first kKeptHead and the last kKeptTail).
    StreamFigures figures() const;
    std::vector<const TextSlot *> kept() const;
    uint64_t collisions() const { return collisions_.load(); }

  private:
    StreamCollector() = default;
    static constexpr size_t kDisplaySlots = 1024;
    static constexpr size_t kTailSlots = bounds::kKeptTail + 1;  // one spare for a cut-off write

    std::atomic<bool> active_{false};
    std::atomic<bool> display_wanted_{false};
    std::atomic<RecordWriter *> record_{nullptr};
    std::atomic<bool> busy_{false};  // one producer at a time
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> collisions_{0};
    // Figures are written into the copy that is not published and then published, so a worker
    // ended half-way leaves the last whole copy in place. Reading n is read straight into
    // last_[n % 2], beside the last one published.
    RunningFigures running_[2];
    std::atomic<int> published_{0};
    Reading first_{};
    Reading last_[2]{};
    TextSlot head_[bounds::kKeptHead];
    TextSlot tail_[kTailSlots];
    TextSlot display_[kDisplaySlots];
    std::atomic<uint64_t> display_head_{0};  // written by the producer
    std::atomic<uint64_t> display_tail_{0};  // written by the main thread
    std::atomic<uint64_t> display_dropped_{0};
};

}  // namespace kivhost
