// The record of a stream: a ring filled by the module's worker, drained to a temporary file by
// a thread of its own, renamed into place when the stream ends.
#include "run/stream_recorder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/own_thread.h"
#include "common/atomic_file.h"

namespace kivhost {

namespace {

// The writer gathers lines in text_ and writes once it holds this much, or sooner when the ring
// runs empty or the stream ends.
constexpr size_t kWriteBytes = 256u << 10;
constexpr useconds_t kIdleWaitUs = 2000;  // the ring holds far more than 2 ms at any rate

// "12.345678": seconds to the microsecond, the nearest.
void append_seconds(std::string &out, int64_t ns) {
    // A time before the start counts as 0.
    uint64_t whole_ns = ns < 0 ? 0 : static_cast<uint64_t>(ns);
    // Halves round up: 1,499 ns gives 1 us, 1,500 ns gives 2.
    uint64_t us = whole_ns / 1000 + (whole_ns % 1000 >= 500);
    char digits[32];
    char *p = digits + sizeof digits;
    // Digits are laid down from the right. 12,500 us first gives six places, "012500"; the loop
    // after the point runs at least once, so the text is "0.012500" and not ".012500".
    for (int i = 0; i < 6; ++i, us /= 10) *--p = static_cast<char>('0' + us % 10);
    *--p = '.';
    do *--p = static_cast<char>('0' + us % 10); while (us /= 10);
    out.append(p, static_cast<size_t>(digits + sizeof digits - p));
}

}  // namespace

std::string record_summary(const RecordOutcome &outcome) {
    std::string text = "record: " + std::to_string(outcome.written) + " readings in " + outcome.path;
    if (outcome.lost)
        text += "; warning: " + std::to_string(outcome.lost) +
                " readings are missing from it (the disk did not keep up)";
    return text;
}

RecordWriter &RecordWriter::get() {
    static RecordWriter *const instance = new RecordWriter;
    return *instance;
}

void RecordWriter::begin(const std::string &path) {
    if (ring_.empty()) ring_.resize(kSlots);
    path_ = path;
    temp_ = temp_template(path);
    fd_ = pending_.create(temp_);
    if (fd_ < 0)
        throw OutputError("cannot write record '" + path + "': " + std::strerror(errno));
    // umask can only be read by setting it, so it is put back at once. The file then gets the mode
    // of an ordinary new one, 0644 under a mask of 022.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
    // The one recorder serves record after record, so whatever the last one left is reset here,
    // before the new thread can look at it.
    axes_ = 0;
    written_ = lost_marked_ = 0;
    error_ = 0;
    text_.clear();
    text_.reserve(kWriteBytes + 4096);
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    lost_.store(0, std::memory_order_relaxed);
    stopping_.store(false, std::memory_order_relaxed);
    writer_ = start_own_thread([this] { write_loop(); });
}

void RecordWriter::add(const Reading &reading, int64_t at_ns, const char *text) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    // Both counters only grow, and their difference is the number of slots in use: head 65536 with
    // tail 0 is a full ring. The acquire pairs with the writer's release of tail_, so a slot is
    // refilled only after the writer has read it.
    if (h - tail_.load(std::memory_order_acquire) >= ring_.size()) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Slot &slot = ring_[h % ring_.size()];
    slot.at_ns = at_ns;
    // A running total, not the size of one gap; mark_lost takes the difference.
    slot.lost_before = lost_.load(std::memory_order_relaxed);
    int count = reading.count == 1 ? 1 : 3;
    slot.count = count;
    size_t digits = static_cast<size_t>(count - 1);  // the commas
    for (int i = 0; text && i < count; ++i) digits += reading.value_length[i];
    bool from_text = text && digits <= kDigits;
    // A value without a length, as in a reading not parsed from text, sends the whole reading to
    // the doubles.
    for (int i = 0; from_text && i < count; ++i) from_text = reading.value_length[i] > 0;
    if (from_text) {
        char *out = slot.text;
        for (int i = 0; i < count; ++i) {
            if (i) *out++ = ',';
            std::memcpy(out, text + reading.value_at[i], reading.value_length[i]);
            out += reading.value_length[i];
        }
        slot.digits = static_cast<uint32_t>(digits);
    } else {
        // Zero tells the writer that the union holds values, not text.
        slot.digits = 0;
        for (int i = 0; i < 3; ++i) slot.values[i] = reading.values[i];
    }
    // Publishes the slot once it is filled. A worker ended before this line leaves a slot the
    // writer never sees, and the next add overwrites it.
    head_.store(h + 1, std::memory_order_release);
}

bool RecordWriter::flush_text(bool force) {
    if (text_.empty() || (!force && text_.size() < kWriteBytes)) return true;
    // The first error stays. Later text is dropped, but the ring is still drained, and end()
    // reports the error.
    if (error_ == 0) error_ = write_fully(fd_, text_.data(), text_.size());
    text_.clear();
    return error_ == 0;
}

void RecordWriter::write_loop() {
    char line[160];
    for (;;) {
        // Read before the ring, so that readings added before the stop are all taken.
        bool stopping = stopping_.load(std::memory_order_acquire);
        uint64_t t = tail_.load(std::memory_order_relaxed);
        uint64_t h = head_.load(std::memory_order_acquire);
        if (t == h) {
            if (stopping) break;
            flush_text(true);
            usleep(kIdleWaitUs);
            continue;
        }
        for (; t < h; ++t) {
            const Slot &slot = ring_[t % ring_.size()];
            // The mark goes ahead of the reading that follows the gap. It cannot come before the
            // header, as the first reading always finds the ring empty.
            mark_lost(slot.lost_before);
            int count = slot.count == 1 ? 1 : 3;
            if (axes_ == 0) {
                // The module takes a while to bring a sensor up; the stream's times count from
                // its first reading, so that a replay starts at once.
                start_ns_ = slot.at_ns;
                axes_ = count;
                text_ += count == 1 ? "t,value\n" : "t,x,y,z\n";
            }
            append_seconds(text_, slot.at_ns - start_ns_);
            if (slot.digits) {
                text_ += ',';
                text_.append(slot.text, slot.digits);
                text_ += '\n';
            } else {
                // Nine significant digits are enough to give back the same float: 0.1f becomes
                // 0.100000001.
                int n = count == 1 ? std::snprintf(line, sizeof line, ",%.9g\n", slot.values[0])
                                   : std::snprintf(line, sizeof line, ",%.9g,%.9g,%.9g\n",
                                                   slot.values[0], slot.values[1], slot.values[2]);
                text_.append(line, static_cast<size_t>(n));
            }
            ++written_;
        }
        // Slots are given back a batch at a time, so add() may count the ring as full until the
        // whole batch is formatted.
        tail_.store(t, std::memory_order_release);
        flush_text(false);
    }
    // Readings lost after the last one queued have no later slot to carry their count, so they are
    // marked here.
    mark_lost(lost_.load(std::memory_order_acquire));
    flush_text(true);
}

// A gap is marked where it is, so that a replay of the record can be seen to have one.
void RecordWriter::mark_lost(uint64_t lost_before) {
    // With 3 already marked, a total of 5 writes a line for 2.
    if (lost_before == lost_marked_) return;
    char line[96];
    std::snprintf(line, sizeof line, "# %" PRIu64 " readings lost here: the disk did not keep up\n",
                  lost_before - lost_marked_);
    text_ += line;
    lost_marked_ = lost_before;
}

RecordOutcome RecordWriter::end() {
    RecordOutcome outcome;
    outcome.path = path_;
    // Without a begin(), or on a second end(), there is no thread to join and the outcome holds
    // only the path.
    if (!writer_.joinable()) return outcome;
    stopping_.store(true, std::memory_order_release);
    // After the join the writer's own fields can be read without a lock.
    writer_.join();
    outcome.written = written_;
    outcome.lost = lost_marked_;
    auto fail = [&](const char *doing, int err) {
        outcome.error = "cannot " + std::string(doing) + " record '" + path_ + "': " + std::strerror(err);
    };
    if (error_ != 0) fail("write", error_);
    else if (::fsync(fd_) != 0) fail("write", errno);
    if (::close(fd_) != 0 && outcome.error.empty()) fail("close", errno);
    fd_ = -1;
    // Any earlier error skips the rename, which keeps the old record, and the temporary file is
    // then removed.
    if (outcome.error.empty() && ::rename(temp_.c_str(), path_.c_str()) != 0) fail("rename", errno);
    if (!outcome.error.empty()) ::unlink(temp_.c_str());
    pending_.done();
    return outcome;
}

}  // namespace kivhost
