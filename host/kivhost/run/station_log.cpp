// The station log's queue and its writer thread.
#include "run/station_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/bounds.h"
#include "common/errors.h"
#include "common/own_thread.h"
#include "run/stream_recorder.h"
#include "common/atomic_file.h"

namespace kivhost {

namespace {

constexpr size_t kPendingBytes = 8u << 20;

}  // namespace

LogFile::LogFile(const std::string &path) : path_(path) {
    check_record_path(path, "log file");  // the same kinds of target as a record
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw InputError("cannot write log file '" + path + "': " + std::strerror(errno));
    writer_ = start_own_thread([this] { write_loop(); });
}

LogFile::~LogFile() { close(); }

void LogFile::add(int level, const std::string &step, const std::string &text) {
    size_t length = text.size();
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' '))
        --length;
    char head[16];
    int head_length = std::snprintf(head, sizeof head, "[%d] ", level);
    bool was_empty;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (pending_.size() + length + step.size() + 24 > kPendingBytes) {
            ++lost_;
            return;
        }
        if (lost_) {
            pending_ += "(" + std::to_string(lost_) + " log lines lost: the disk did not keep up)\n";
            lost_ = 0;
        }
        was_empty = pending_.empty();
        pending_.append(head, static_cast<size_t>(head_length)).append(step).append(": ");
        size_t from = pending_.size();
        pending_.append(text, 0, length);
        // One line per log call.
        for (size_t i = from; i < pending_.size(); ++i)
            if (pending_[i] == '\n' || pending_[i] == '\r') pending_[i] = ' ';
        pending_ += '\n';
    }
    // The writer takes everything pending at once; it needs waking only when it may sleep.
    if (was_empty) wake_.notify_one();
}

void LogFile::write_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty() && lost_ == 0) return;
        if (lost_) {
            pending_ += "(" + std::to_string(lost_) + " log lines lost: the disk did not keep up)\n";
            lost_ = 0;
        }
        std::string batch;
        batch.swap(pending_);
        hold.unlock();
        if (error_ == 0) error_ = write_fully(fd_, batch.data(), batch.size());
        hold.lock();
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

}  // namespace kivhost
