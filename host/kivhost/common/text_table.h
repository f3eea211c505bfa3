// Text in aligned columns for the terminal, measured as a terminal shows it: UTF-8 characters
// count once and colour codes not at all.
#pragma once

#include <string>
#include <vector>

namespace kivhost {

// Columns shown on a terminal: UTF-8 characters, less ANSI colour sequences.
size_t display_width(const std::string &text);

// Each row as one line, cells padded to their column's width and two blanks apart. With a
// `max_width`, a last cell that would reach past it is wrapped at its blanks onto more lines,
// each starting below the last column, so that nothing is cut (unless the other columns leave
// it fewer than 20 columns: then it stays one line). 0: no limit (a pipe, a file).
std::vector<std::string> columns(const std::vector<std::vector<std::string>> &rows, size_t max_width = 0);

// The width of the terminal `fd` is, or 0 when it is none.
size_t terminal_width(int fd);

}  // namespace kivhost
