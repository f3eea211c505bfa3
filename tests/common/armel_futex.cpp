// The futex wait and wake that libstdc++'s headers call for std::future when code is compiled
// for ARMv7 (lock-free atomics), but which Debian's arm-linux-gnueabi libstdc++, built for
// ARMv5, does not contain. Linked into the tests of that build only.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <future>

namespace {

// Waits while *addr == val, until the absolute time on the given clock; false on timeout only
// (a wake, a changed value or a signal all send the caller back to check its state).
bool wait_until(unsigned *addr, unsigned val, bool has_timeout, std::chrono::seconds s,
                std::chrono::nanoseconds ns, int clock_flag) {
    if (!has_timeout) {
        syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, val, nullptr, nullptr, 0);
        return true;
    }
    if (s.count() < 0) return false;
    timespec deadline{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
    long r = syscall(SYS_futex, addr, FUTEX_WAIT_BITSET_PRIVATE | clock_flag, val, &deadline,
                     nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(r == -1 && errno == ETIMEDOUT);
}

}  // namespace

namespace std {

bool __atomic_futex_unsigned_base::_M_futex_wait_until(unsigned *addr, unsigned val,
                                                       bool has_timeout, chrono::seconds s,
                                                       chrono::nanoseconds ns) {
    return wait_until(addr, val, has_timeout, s, ns, FUTEX_CLOCK_REALTIME);
}

bool __atomic_futex_unsigned_base::_M_futex_wait_until_steady(unsigned *addr, unsigned val,
                                                              bool has_timeout,
                                                              chrono::seconds s,
                                                              chrono::nanoseconds ns) {
    return wait_until(addr, val, has_timeout, s, ns, 0);
}

void __atomic_futex_unsigned_base::_M_futex_notify_all(unsigned *addr) {
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace std
