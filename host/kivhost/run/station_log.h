// A station log written by kivhost itself (--log-file): one line per log call of the module,
// "[level] step: text", as a factory host keeps one. Lines are queued by the module's threads
// (with the kill signal blocked, as every log call is) and written by a thread of kivhost's own,
// so a slow disk never holds up a stream; lines it cannot take are counted and said so.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kivhost {

class LogFile {
  public:
    // Throws InputError when the file cannot be opened for writing; it is created or emptied.
    explicit LogFile(const std::string &path);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    void add(int level, const std::string &step, const std::string &text);
    // Writes what is left and closes the file; the error text, empty when every line is on disk.
    std::string close();

  private:
    void write_loop();

    std::string path_;
    int fd_ = -1;
    std::mutex lock_;
    std::condition_variable wake_;
    std::string pending_;    // guarded by lock_
    uint64_t lost_ = 0;      // guarded by lock_
    bool stopping_ = false;  // guarded by lock_
    int error_ = 0;          // the writer thread's, read after it has joined
    std::thread writer_;
};

}  // namespace kivhost
