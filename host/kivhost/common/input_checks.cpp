// Reading input files and checking numbers.
#include "common/input_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "common/bounds.h"
#include "common/visible_text.h"

namespace kivhost {

namespace {

// Drops any part below a whole MiB: 16777216 bytes give "16 MiB", so it suits limits that are
// whole multiples of 1048576.
std::string size_text(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

// Judges the open descriptor rather than the path, so the type check, the size check and the reads
// all concern one file even if the path is replaced meanwhile. Nothing owns the descriptor, so
// each exit after the open has to close it by hand.
std::string read_input_file(const std::string &path, const std::string &what, size_t max_bytes) {
    auto refuse = [&](const std::string &reason) {
        return InputError("cannot read " + what + " '" + path + "': " + reason);
    };
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close can overwrite errno, so the reason is saved first.
        int err = errno;
        ::close(fd);
        throw refuse(std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // Opening a folder read-only succeeds on Linux, so its usual system message has to be
        // supplied here.
        throw refuse(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    }
    std::string too_large = "larger than " + size_text(max_bytes);
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        throw refuse(too_large);
    }
    std::string text;
    // The reported size is only a hint for the allocation; the loop reads until read returns 0.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal that interrupts the read is no failure; the read is repeated.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw refuse(std::strerror(err));
        }
        // A file that grows while it is read is held to the same limit.
        if (text.size() + static_cast<size_t>(n) > max_bytes) {
            ::close(fd);
            throw refuse(too_large);
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string duration_problem(double seconds) {
    if (std::isnan(seconds)) return "must be a number of seconds, not nan";
    // Takes zero, negatives and minus infinity; plus infinity falls to the upper limit below.
    if (!(seconds > 0)) return "must be above 0";
    if (seconds > bounds::kMaxSeconds)
        return "must be at most " + std::to_string(static_cast<long>(bounds::kMaxSeconds)) +
               " (a week)";
    return "";
}

// Walks the text once with `i` and accepts it only if the walk ends at its last character. "1e-3"
// is consumed in full; "0x10" stops at the x with i = 1 of 4 and is refused.
std::string decimal_problem(const std::string &text) {
    size_t i = 0, n = text.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t whole = digits(), fraction = 0;
    if (i < n && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    // One digit on either side of the point is enough: "+2." and ".5" pass, a lone "." does not.
    bool ok = whole + fraction > 0;
    if (ok && i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        ok = digits() > 0;
    }
    if (ok && i == n) return "";
    return text.empty() ? "is empty, not a decimal number" : "is not a decimal number";
}

std::string option_value_problem(const std::string &text, bool number) {
    if (text.empty()) return "the value is empty";
    if (number && !decimal_problem(text).empty()) return "'" + visible(text) + "' is not a decimal number";
    return "";
}

std::string float_problem(double value) {
    if (!std::isfinite(value)) return "must be a finite number";
    // FLT_MAX itself passes and 1e39 does not; values too small for a float are not refused.
    if (std::fabs(value) > FLT_MAX) return "is beyond the range of a float";
    return "";
}

}  // namespace kivhost
