// A station log written by kivhost itself (--log-file): one line per log call of the module,
// "[level] step: text", as a factory host keeps one. Lines are queued by the module's threads
// (with the kill signal blocked, as every log call is) into one of two buffers set aside when
// the file is opened, and written by a thread of kivhost's own that wakes on a timer, or once a
// buffer holds enough to be worth a write; so a fast stream costs a copy per line, not a
// wake-up, and a slow disk never holds the stream up. Lines the buffers have no room for are
// counted and said so in the file.
#pragma once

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
    // Writes what is left and closes the file; the error text, empty when every line is on disk.
    std::string close();
    Activity activity();

  private:
    void write_loop();
    void note_lost();  // with lock_ held

    std::string path_;
    int fd_ = -1;
    std::mutex lock_;
    std::condition_variable wake_;
    // Memory set aside when the file is opened: the lines being queued, and the writer's.
    struct Buffer {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        void append(const char *text, size_t n) {
            std::memcpy(data.get() + size, text, n);
            size += n;
        }
    };
    Buffer filling_;         // guarded by lock_
    Buffer writing_;         // the writer thread's
    uint64_t lost_ = 0;      // guarded by lock_: since the last note in the file
    bool woken_ = false;     // guarded by lock_: the producer already called for a write
    bool stopping_ = false;  // guarded by lock_
    Activity activity_;      // guarded by lock_
    int error_ = 0;          // the writer thread's, read after it has joined
    std::thread writer_;
};

}  // namespace kivhost
