// Column layout of kivhost's tables.
#include "common/text_table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace kivhost {

size_t display_width(const std::string &text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
            continue;
        }
        if ((c & 0xc0) != 0x80) ++width;  // not a continuation byte
    }
    return width;
}

namespace {

// `text` cut after each ", " that is not inside brackets ("x = 1 [0, 2], y = 3" in two), or
// after each blank when `at_blanks`.
std::vector<std::string> pieces(const std::string &text, bool at_blanks) {
    std::vector<std::string> out{""};
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        depth += c == '[' || c == '(';
        depth -= (c == ']' || c == ')') && depth > 0;
        out.back() += c;
        bool cut = at_blanks ? c == ' ' : c == ' ' && i > 0 && text[i - 1] == ',' && depth == 0;
        if (cut && i + 1 < text.size()) out.emplace_back();
    }
    return out;
}

// `text` in lines of at most `width` columns, broken after a list's commas where it can be,
// else at blanks; a word longer than that stays whole on a line of its own.
std::vector<std::string> wrapped(const std::string &text, size_t width) {
    std::vector<std::string> lines{""};
    auto place = [&](const std::string &piece) {
        if (!lines.back().empty() && display_width(lines.back()) + display_width(piece) > width) lines.emplace_back();
        lines.back() += piece;
    };
    for (const std::string &part : pieces(text, false)) {
        if (display_width(part) <= width) place(part);
        else
            for (const std::string &word : pieces(part, true)) place(word);
    }
    for (std::string &line : lines)
        while (!line.empty() && line.back() == ' ') line.pop_back();
    return lines;
}

}  // namespace

size_t terminal_width(int fd) {
    winsize size{};
    if (!isatty(fd) || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::vector<std::string> columns(const std::vector<std::vector<std::string>> &rows, size_t max_width) {
    std::vector<size_t> width;
    for (const auto &row : rows) {
        if (width.size() < row.size()) width.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], display_width(row[c]));
    }
    constexpr size_t kNarrowest = 20;
    std::vector<std::string> lines;
    for (const auto &row : rows) {
        std::string line;
        size_t indent = 0;
        for (size_t c = 0; c + 1 < row.size(); ++c) {
            line += row[c] + std::string(width[c] - display_width(row[c]) + 2, ' ');
            indent += width[c] + 2;
        }
        if (row.empty()) {
            lines.push_back(line);
            continue;
        }
        const std::string &last = row.back();
        if (max_width == 0 || indent + kNarrowest > max_width || indent + display_width(last) <= max_width) {
            lines.push_back(line + last);
            continue;
        }
        std::vector<std::string> parts = wrapped(last, max_width - indent);
        lines.push_back(line + parts[0]);
        for (size_t i = 1; i < parts.size(); ++i) lines.push_back(std::string(indent, ' ') + parts[i]);
    }
    return lines;
}

}  // namespace kivhost
