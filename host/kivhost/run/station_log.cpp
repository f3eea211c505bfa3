// The station log's buffers and its writer thread.
#include "run/station_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/own_thread.h"
#include "input/log_import.h"
#include "run/stream_recorder.h"

namespace kivhost {

namespace {

// Each of the two buffers; what waits for the disk is bounded by them. At a fast stream's
// 50 MB/s of lines, one buffer covers a sixth of a second of a stalled disk.
constexpr size_t kBufferBytes = 8u << 20;
// Room kept beyond the lines for the note of lines lost.
constexpr size_t kNoteBytes = 128;
// A buffer is handed to the writer once it holds this much, or when the writer wakes on its
// timer.
constexpr size_t kHighWater = 256u << 10;
constexpr auto kWritePeriod = std::chrono::milliseconds(100);

}  // namespace

LogFile::LogFile(const std::string &path) : path_(path) {
    check_record_path(path, "log file");  // the same kinds of target as a record
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw InputError("cannot write log file '" + path + "': " + std::strerror(errno));
    // Not touched before it is written: a short run's log costs the memory its lines take.
    filling_.data.reset(new char[kBufferBytes + kNoteBytes]);
    other_.data.reset(new char[kBufferBytes + kNoteBytes]);
    writer_ = start_own_thread([this] { write_loop(); });
}

LogFile::~LogFile() { close(); }

void LogFile::add(int level, std::string_view step, std::string_view text) {
    char head[16];  // "[level] "
    char *h = head + sizeof head;
    *--h = ' ';
    *--h = ']';
    unsigned magnitude = level < 0 ? 0u - static_cast<unsigned>(level) : static_cast<unsigned>(level);
    do *--h = static_cast<char>('0' + magnitude % 10); while (magnitude /= 10);
    if (level < 0) *--h = '-';
    *--h = '[';
    queue(std::string_view(h, static_cast<size_t>(head + sizeof head - h)), step, text);
}

void LogFile::mark_unit(bool start, std::string_view serial) {
    queue(kUnitMarkHead, start ? kUnitStartStep : kUnitEndStep, serial);
}

void LogFile::queue(std::string_view head, std::string_view step, std::string_view text) {
    size_t length = text.size();
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    size_t head_length = head.size();
    size_t line_length = head_length + step.size() + 2 + length + 1;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (filling_.size + line_length > kBufferBytes && filling_.size > 0 &&
            !handed_.load(std::memory_order_acquire)) {
            hand_over();
            wake = true;
        }
        if (filling_.size + line_length > kBufferBytes) {
            ++lost_;
            ++lost_total_;
        } else {
            if (lost_) note_lost();
            char *line = filling_.data.get() + filling_.size;
            filling_.append(head.data(), head_length);
            filling_.append(step.data(), step.size());
            filling_.append(": ", 2);
            filling_.append(text.data(), length);
            filling_.append("\n", 1);
            // One line per log call.
            char *end = line + line_length - 1;
            if (std::memchr(line, '\n', line_length - 1) || std::memchr(line, '\r', line_length - 1))
                for (char *c = line; c < end; ++c)
                    if (*c == '\n' || *c == '\r') *c = ' ';
            if (filling_.size >= kHighWater && !handed_.load(std::memory_order_acquire)) {
                hand_over();
                wake = true;
            }
        }
    }
    if (wake) wake_writer();
}

void LogFile::note_lost() {
    char note[kNoteBytes];
    int n = std::snprintf(note, sizeof note, "(%" PRIu64 " log lines lost: the disk did not keep up)\n", lost_);
    filling_.append(note, static_cast<size_t>(n));
    lost_ = 0;
}

void LogFile::hand_over() {
    std::swap(filling_, other_);
    handed_.store(true, std::memory_order_release);
}

void LogFile::wake_writer() {
    // Taken and left, so that the writer is either before its check or asleep: never between.
    { std::lock_guard<std::mutex> sleep(wake_lock_); }
    wake_.notify_one();
}

void LogFile::write_loop() {
    std::unique_lock<std::mutex> sleep(wake_lock_);
    for (;;) {
        wake_.wait_for(sleep, kWritePeriod, [&] {
            return handed_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire);
        });
        ++activity_.wakeups;
        bool stopping = stopping_.load(std::memory_order_acquire);
        if (!handed_.load(std::memory_order_acquire)) {
            // The timer, or the end: take what is queued, if anything.
            std::lock_guard<std::mutex> hold(lock_);
            if (lost_) note_lost();
            if (filling_.size == 0) {
                if (stopping) return;
                continue;
            }
            hand_over();
        }
        sleep.unlock();
        if (error_ == 0) {
            error_ = write_fully(fd_, other_.data.get(), other_.size);
            ++activity_.writes;
            activity_.bytes += other_.size;
        }
        other_.size = 0;
        handed_.store(false, std::memory_order_release);
        sleep.lock();
    }
}

std::string LogFile::close() {
    if (fd_ < 0) return "";
    stopping_.store(true, std::memory_order_release);
    wake_writer();
    writer_.join();
    int error = error_;
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0) return "";
    return "cannot write log file '" + path_ + "': " + std::strerror(error);
}

LogFile::Activity LogFile::activity() {
    std::lock_guard<std::mutex> hold(lock_);
    Activity a = activity_;
    a.lost = lost_total_;
    return a;
}

}  // namespace kivhost
