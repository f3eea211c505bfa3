// Text in aligned columns for the terminal, measured as a terminal shows it: UTF-8 characters
// count once and colour codes not at all.
#pragma once

#include <string>
#include <vector>

namespace kivhost {

// Columns shown on a terminal: UTF-8 characters, less ANSI colour sequences.
size_t display_width(const std::string &text);

// Each row as one line, cells padded to their column's width and two blanks apart.
std::vector<std::string> columns(const std::vector<std::vector<std::string>> &rows);

}  // namespace kivhost
