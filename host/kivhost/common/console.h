// kivhost's standard output: whole lines, plus one live line (a reading, a progress note) that a
// terminal shows in place and that is wiped before the next whole line. A thread of its own
// does the writing, so a slow or stalled reader never holds up a stream: whole lines wait for
// it, live lines and streamed readings are dropped once too much is waiting, and a reader that
// went away (EPIPE) ends the output, not the run. Any other write error ends the output too
// and is kept, so that the run can fail once it has finished.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kivhost {

// Whoever is still writing standard output gets a moment, not the rest of the run.
constexpr double kFinalOutputWait = 2;

class Console {
  public:
    Console();
    ~Console();  // writes what is left, however long the reader takes
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    bool terminal() const { return terminal_; }
    void line(const std::string &text);           // a whole line, never dropped
    bool passing_line(const std::string &text);   // dropped (false) when too much waits
    void live(const std::string &text);           // terminal only: replaces the live line
    void clear_live();                            // wipes the live line
    void keep_live();                             // leaves the live line standing as a whole line

    // Waits until everything queued was written, the reader went away, or the time is up;
    // true when nothing is left waiting.
    bool flush(double timeout_s);
    bool closed() const;  // the reader went away, or standard output failed
    int write_error() const;  // the errno that ended the output, 0 when none did or for EPIPE
    uint64_t dropped() const;

  private:
    std::string framed(const std::string &text) const;
    void put(const std::string &bytes, bool droppable);
    void write_loop();

    bool terminal_;
    std::string live_;  // main thread only

    mutable std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::string pending_;     // guarded by lock_
    bool writing_ = false;    // guarded by lock_
    bool stopping_ = false;   // guarded by lock_
    bool closed_ = false;     // guarded by lock_
    int write_error_ = 0;     // guarded by lock_
    uint64_t dropped_ = 0;    // guarded by lock_
    std::thread writer_;
};

// "kivhost: MESSAGE" on standard error, once what waits for standard output has had its moment.
void tell_error(Console &console, const std::string &message);

}  // namespace kivhost
