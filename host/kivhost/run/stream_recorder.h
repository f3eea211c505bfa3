// Recording a stream to disk as it arrives, in the replay format ("t,x,y,z": seconds since the
// first reading, then the values as the module printed them). The module's worker only copies
// each reading's digits into a ring set aside before the stream; a thread of kivhost's own
// writes them, so a slow disk costs readings in the record (counted, and marked where they are
// missing), never the stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "judge/readings.h"
#include "record/run_model.h"
#include "common/atomic_file.h"
#include "common/output_paths.h"

namespace kivhost {

// The line kivhost shows for a record that was written: "record: 512 readings in FILE", with
// the readings it lacks when it has a gap.
std::string record_summary(const RecordOutcome &outcome);

class RecordWriter {
  public:
    // The one recorder of the process; never destroyed, as a module thread that kivhost gave up
    // on may still report into it during exit.
    static RecordWriter &get();

    // Main thread, before the stream starts: opens a temporary file beside `path`. Throws
    // OutputError naming the file when it cannot.
    void begin(const std::string &path);
    // The worker's side: a copy into the ring, or a count of one lost when it is full. `text`
    // is the result text the reading was read from (its value_at and value_length point into
    // it): the record then holds the module's own digits. Without it, or when they are too long
    // for a slot, the values are written to float precision.
    void add(const Reading &reading, int64_t at_ns, const char *text = nullptr);
    // Main thread, once no more readings come: writes what is left and renames the file into
    // place (a failed write leaves the target as it was).
    RecordOutcome end();

  private:
    RecordWriter() = default;
    static constexpr size_t kDigits = 48;
    struct Slot {
        int64_t at_ns;
        uint64_t lost_before;  // readings lost since the stream began, before this one
        int count;
        uint32_t digits;  // bytes of `text`; 0: `values` holds the reading
        union {
            double values[3];
            char text[kDigits];  // "x,y,z" or the value, as the module printed them
        };
    };
    static constexpr size_t kSlots = 1u << 16;

    void write_loop();
    void mark_lost(uint64_t lost_before);
    bool flush_text(bool force);

    std::vector<Slot> ring_;  // sized once; the worker never allocates
    std::atomic<uint64_t> head_{0};  // written by the worker
    std::atomic<uint64_t> tail_{0};  // written by the writer thread
    std::atomic<uint64_t> lost_{0};  // written by the worker
    std::atomic<bool> stopping_{false};
    std::thread writer_;

    // The writer thread's own, read by end() once it has joined.
    std::string path_, temp_;
    PendingTemp pending_;  // a second Ctrl-C removes the temporary file
    int fd_ = -1;
    int64_t start_ns_ = 0;  // of the first reading
    int axes_ = 0;  // of the header written, 0 before the first reading
    uint64_t written_ = 0, lost_marked_ = 0;
    int error_ = 0;
    std::string text_;
};

}  // namespace kivhost
