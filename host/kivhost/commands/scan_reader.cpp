// Reading scans from standard input with poll(), a stop signal and a deadline in view.
#include "commands/scan_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "run/module_host.h"

namespace kivhost {

// Buffered input goes first: after one read of "A\r\nB\nC", two calls return A and B without
// polling, and C waits for its newline or the end of input.
ScanReader::Got ScanReader::next(std::string &line, std::optional<double> within) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(within.value_or(0));
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Got::Line;
        }
        // At most 256 bytes are held before a read adds up to 512, so pending_ stays bounded. It
        // is not cleared here, so the next call returns TooLong again.
        if (pending_.size() > kLongestScan) return Got::TooLong;
        if (ended_) {
            if (pending_.empty()) return Got::End;
            line.swap(pending_);  // a last scan without its Enter
            pending_.clear();
            return Got::Line;
        }
        if (deferred_stop_signal() || stop_signal()) return Got::Signal;
        if (within && std::chrono::steady_clock::now() >= deadline) return Got::Timeout;
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        // Waits at most 100 ms, so that the loop comes back to the stop signal and the deadline
        // while no input arrives.
        int ready = poll(&fd, 1, 100);
        if (ready < 0 && errno != EINTR) return fail();
        if (ready <= 0) continue;
        char buffer[512];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return fail();
        if (n == 0) ended_ = true;
        if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
    }
}

ScanReader::Got ScanReader::fail() {
    error_ = errno;
    return Got::Error;
}

}  // namespace kivhost
