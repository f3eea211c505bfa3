// The errors every reader of kivhost's input shares (command line, TOML files, sample files),
// and the one for a report that could not be written.
#pragma once

#include <stdexcept>

namespace kivhost {

// Bad input from the command line or from a file. The message is complete and fits one line;
// main prints it and exits with status 2 before the module is called.
class InputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A report file that could not be written, renamed or closed; the message names the file and
// the system's reason. kivhost exits with status 3.
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitOutputFailed = 3;

}  // namespace kivhost
