// Line output with one updating line on a terminal.
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace kivhost {

Console::Console() : terminal_(isatty(STDOUT_FILENO) == 1) {}

void Console::wipe() {
    // Returns to the first column and erases to the line's end, but leaves live_ set so that
    // line() can draw it again.
    if (!live_.empty()) std::fputs("\r\033[K", stdout);
}

void Console::line(const std::string &text) {
    wipe();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    if (!live_.empty()) std::fputs(live_.c_str(), stdout);
    std::fflush(stdout);
}

void Console::live(const std::string &text) {
    if (!terminal_) return;
    // A live line that wraps could not be wiped in place.
    std::string shown = text;
    // With 80 columns, a text of 80 bytes or more is cut to 79, which keeps the cursor on the same
    // row.
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && shown.size() >= size.ws_col)
        shown.resize(size.ws_col - 1);
    std::fputs("\r\033[K", stdout);
    std::fputs(shown.c_str(), stdout);
    std::fflush(stdout);
    // The shortened text is stored, so the redraw in line() fits as well.
    live_ = shown;
}

void Console::clear_live() {
    if (live_.empty()) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    live_.clear();
}

// The newline moves the cursor below the text, and forgetting it keeps later output from wiping
// it.
void Console::keep_live() {
    if (live_.empty()) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    live_.clear();
}

}  // namespace kivhost
