// Line output with one updating line on a terminal, written by a thread of its own.
#include "common/console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <chrono>

#include "common/bounds.h"
#include "common/own_thread.h"

namespace kivhost {

Console::Console() : terminal_(isatty(STDOUT_FILENO) == 1) {
    // Started in the body, when the mutex, conditions and flags the thread uses have all been
    // initialised.
    writer_ = start_own_thread([this] { write_loop(); });
}

Console::~Console() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock, so the writer cannot test its condition, miss the change and then
        // sleep through the notify.
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

// Takes all waiting text as one batch and writes it with the lock released, so put() can go on
// queueing during a slow write. When stopping, it returns only once pending_ is empty.
void Console::write_loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;  // stopping, and everything written
        std::string batch;
        batch.swap(pending_);
        // The batch has left pending_, so without this flag flush() would think everything was
        // written while the write is still going on.
        writing_ = true;
        bool gone = closed_;
        int error = 0;
        hold.unlock();
        const char *at = batch.data();
        size_t left = batch.size();
        while (left > 0 && !gone) {
            ssize_t n = ::write(STDOUT_FILENO, at, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                // No more output either way; but only a reader that went away (EPIPE) chose
                // that, a full disk or a bad descriptor is a failure of the run.
                error = errno == EPIPE ? 0 : errno;
                gone = true;
                break;
            }
            at += n;
            left -= static_cast<size_t>(n);
        }
        hold.lock();
        writing_ = false;
        if (gone) {
            if (error && !closed_) write_error_ = error;
            closed_ = true;
            // Nothing will be written any more, so what was queued meanwhile is discarded, and
            // flush() stops waiting as closed_ is set.
            pending_.clear();
        }
        idle_.notify_all();
    }
}

void Console::put(const std::string &bytes, bool droppable) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_) return;
        // The limit counts what is queued, not the batch being written. Text that is not droppable
        // is added even beyond it.
        if (droppable && pending_.size() + bytes.size() > bounds::kPendingOutputBytes) {
            ++dropped_;
            return;
        }
        pending_ += bytes;
    }
    wake_.notify_one();
}

// The line with the live line wiped before it and put back after it.
std::string Console::framed(const std::string &text) const {
    std::string out;
    if (!live_.empty()) out = "\r\033[K";
    out += text;
    out += '\n';
    out += live_;
    return out;
}

void Console::line(const std::string &text) { put(framed(text), false); }

bool Console::passing_line(const std::string &text) {
    std::string out = framed(text);
    {
        // The lock ends with this block because put() takes the same mutex, which cannot be locked
        // twice by one thread. On closed output the line is discarded in put() and the result is
        // still true.
        std::lock_guard<std::mutex> hold(lock_);
        if (!closed_ && pending_.size() + out.size() > bounds::kPendingOutputBytes) {
            ++dropped_;
            return false;
        }
    }
    put(out, false);
    return true;
}

void Console::live(const std::string &text) {
    if (!terminal_) return;
    // A live line that wraps could not be wiped in place.
    std::string shown = text;
    winsize size{};
    // One column is left free: at 80 columns, 79 bytes are shown.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && shown.size() >= size.ws_col)
        shown.resize(size.ws_col - 1);
    put("\r\033[K" + shown, true);
    // Kept even if put() dropped it, so framed() shows it again after the next whole line.
    live_ = shown;
}

void Console::clear_live() {
    if (live_.empty()) return;
    put("\r\033[K", false);
    live_.clear();
}

void Console::keep_live() {
    if (live_.empty()) return;
    put("\n", false);
    live_.clear();
}

// A steady clock keeps the wait right when the system time is changed. Closed output counts as
// done, since nothing more can be written.
bool Console::flush(double timeout_s) {
    std::unique_lock<std::mutex> hold(lock_);
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(timeout_s));
    return idle_.wait_until(hold, until, [&] { return closed_ || (pending_.empty() && !writing_); });
}

bool Console::closed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return closed_;
}

int Console::write_error() const {
    std::lock_guard<std::mutex> hold(lock_);
    return write_error_;
}

uint64_t Console::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

void tell_error(Console &console, const std::string &message) {
    // Standard error is written directly, so without this wait a message could overtake lines
    // queued before it. After two seconds it is printed regardless.
    console.flush(kFinalOutputWait);
    std::fprintf(stderr, "kivhost: %s\n", message.c_str());
}

}  // namespace kivhost
