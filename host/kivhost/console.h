// kivhost's standard output: whole lines, plus one live line (a reading, a progress note) that a
// terminal shows in place and that is wiped before the next whole line.
#pragma once

#include <string>

namespace kivhost {

class Console {
  public:
    Console();
    bool terminal() const { return terminal_; }
    void line(const std::string &text);  // a whole line; flushed, so a pipe sees it at once
    void live(const std::string &text);  // terminal only: replaces the live line
    void clear_live();                   // wipes the live line
    void keep_live();                    // leaves the live line standing as a whole line

  private:
    void wipe();
    bool terminal_;
    std::string live_;
};

}  // namespace kivhost
