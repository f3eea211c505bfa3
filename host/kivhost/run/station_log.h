// A station log written by kivhost itself (--log-file): one line per log call of the module,
// "[level] step: text", as a factory host keeps one. Lines are queued by the module's threads
// (with the kill signal blocked, as every log call is) into one of two buffers set aside when
// the file is opened, and written by a thread of kivhost's own. A thread that logs hands the
// writer a buffer once it holds enough to be worth a write, and goes on in the other one, so a
// fast stream costs a copy per line and never waits for the writer; the writer also wakes on a
// timer, for the lines of a slow stream. Lines the buffers have no room for are counted and
// said so in the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kivhost {

class LogFile {
  public:
    // How the writer went about it, for the benchmarks.
    struct Activity {
        uint64_t wakeups = 0;  // times the writer thread woke
        uint64_t writes = 0;   // write calls that took lines to the file
        uint64_t bytes = 0;
        uint64_t lost = 0;     // lines there was no room for
    };

    // Throws InputError when the file cannot be opened for writing; it is created or emptied.
    explicit LogFile(const std::string &path);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    void add(int level, std::string_view step, std::string_view text);
    // A unit's frame (input/log_import.h): "[kivhost] unit start: SERIAL" before its run's
    // lines, "[kivhost] unit end: SERIAL" after them.
    void mark_unit(bool start, std::string_view serial);
    // Writes what is left and closes the file; the error text, empty when every line is on disk.
    std::string close();
    // Once closed.
    Activity activity();

  private:
    // Memory set aside when the file is opened.
    struct Buffer {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        void append(const char *text, size_t n) {
            std::memcpy(data.get() + size, text, n);
            size += n;
        }
    };

    void queue(std::string_view head, std::string_view step, std::string_view text);
    void write_loop();
    void note_lost();  // with lock_ held
    void hand_over();  // with lock_ held and the other buffer free
    void wake_writer();

    std::string path_;
    int fd_ = -1;
    std::mutex lock_;      // among the threads that log, and the writer's timer
    Buffer filling_;       // guarded by lock_: the lines being queued
    Buffer other_;         // the writer's while handed_ is set, else free (guarded by lock_)
    std::atomic<bool> handed_{false};
    uint64_t lost_ = 0;       // guarded by lock_: since the last note in the file
    uint64_t lost_total_ = 0;  // guarded by lock_
    std::mutex wake_lock_;    // for the writer's sleep only
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    Activity activity_;  // the writer thread's, read after it has joined
    int error_ = 0;      // likewise
    std::thread writer_;
};

}  // namespace kivhost
