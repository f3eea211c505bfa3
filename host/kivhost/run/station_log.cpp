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
#include "run/stream_recorder.h"

namespace kivhost {

namespace {

// Each of the two buffers; what waits for the disk is bounded by them. At a fast stream's
// 30 MB/s of lines, one buffer covers a quarter of a second of a stalled disk.
constexpr size_t kBufferBytes = 8u << 20;
// Room kept beyond the lines for the note of lines lost.
constexpr size_t kNoteBytes = 128;
// The writer wakes this often, or sooner once a buffer holds this much.
constexpr auto kWritePeriod = std::chrono::milliseconds(100);
constexpr size_t kHighWater = 256u << 10;

}  // namespace

LogFile::LogFile(const std::string &path) : path_(path) {
    check_record_path(path, "log file");  // the same kinds of target as a record
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw InputError("cannot write log file '" + path + "': " + std::strerror(errno));
    // Not touched before it is written: a short run's log costs the memory its lines take.
    filling_.data.reset(new char[kBufferBytes + kNoteBytes]);
    writing_.data.reset(new char[kBufferBytes + kNoteBytes]);
    writer_ = start_own_thread([this] { write_loop(); });
}

LogFile::~LogFile() { close(); }

void LogFile::add(int level, std::string_view step, std::string_view text) {
    size_t length = text.size();
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    char head[16];  // "[level] "
    char *h = head + sizeof head;
    *--h = ' ';
    *--h = ']';
    unsigned magnitude = level < 0 ? 0u - static_cast<unsigned>(level) : static_cast<unsigned>(level);
    do *--h = static_cast<char>('0' + magnitude % 10); while (magnitude /= 10);
    if (level < 0) *--h = '-';
    *--h = '[';
    size_t head_length = static_cast<size_t>(head + sizeof head - h);
    size_t line_length = head_length + step.size() + 2 + length + 1;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (filling_.size + line_length > kBufferBytes) {
            ++lost_;
            ++activity_.lost;
            return;
        }
        if (lost_) note_lost();
        char *line = filling_.data.get() + filling_.size;
        filling_.append(h, head_length);
        filling_.append(step.data(), step.size());
        filling_.append(": ", 2);
        filling_.append(text.data(), length);
        filling_.append("\n", 1);
        // One line per log call.
        char *end = line + line_length - 1;
        if (std::memchr(line, '\n', line_length - 1) || std::memchr(line, '\r', line_length - 1))
            for (char *c = line; c < end; ++c)
                if (*c == '\n' || *c == '\r') *c = ' ';
        if (!woken_ && filling_.size >= kHighWater) wake = woken_ = true;
    }
    if (wake) wake_.notify_one();
}

void LogFile::note_lost() {
    char note[kNoteBytes];
    int n = std::snprintf(note, sizeof note, "(%" PRIu64 " log lines lost: the disk did not keep up)\n", lost_);
    filling_.append(note, static_cast<size_t>(n));
    lost_ = 0;
}

void LogFile::write_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait_for(hold, kWritePeriod, [&] { return stopping_ || woken_; });
        ++activity_.wakeups;
        woken_ = false;
        if (lost_) note_lost();
        if (filling_.size == 0) {
            if (stopping_) return;
            continue;
        }
        std::swap(filling_, writing_);  // the other buffer, empty
        hold.unlock();
        int error = error_ == 0 ? write_fully(fd_, writing_.data.get(), writing_.size) : error_;
        size_t bytes = writing_.size;
        writing_.size = 0;
        hold.lock();
        error_ = error;
        ++activity_.writes;
        activity_.bytes += bytes;
    }
}

std::string LogFile::close() {
    if (fd_ < 0) return "";
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    int error = error_;
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0) return "";
    return "cannot write log file '" + path_ + "': " + std::strerror(error);
}

LogFile::Activity LogFile::activity() {
    std::lock_guard<std::mutex> hold(lock_);
    return activity_;
}

}  // namespace kivhost
