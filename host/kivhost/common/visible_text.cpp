// Control characters of shown text made visible.
#include "common/visible_text.h"

#include <cstdio>

namespace kivhost {

size_t utf8_sequence_length(const std::string &text, size_t at) {
    // Past the end it gives 0, which is no continuation byte, so a cut sequence fails the loop
    // below without a separate length check.
    auto byte = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    unsigned c = byte(at);
    if (c < 0x80) return 1;
    // 0x80 to 0xbf only continue a sequence, and 0xc0 and 0xc1 could only begin overlong ones, so
    // neither may lead.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4) return 0;
    for (size_t i = 1; i < n; ++i)
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    unsigned second = byte(at + 1);
    if (c == 0xe0 && second < 0xa0) return 0;  // overlong
    if (c == 0xed && second > 0x9f) return 0;  // a surrogate
    if (c == 0xf0 && second < 0x90) return 0;  // overlong
    if (c == 0xf4 && second > 0x8f) return 0;  // beyond U+10FFFF
    return n;
}

std::string visible(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    char code[8];
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8_sequence_length(text, i);
        // A bad byte is escaped alone and decoding resumes at the next one: e2 82 41 becomes
        // \xe2\x82A.
        if (c < 0x20 || c == 0x7f || n == 0) {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
            ++i;
        } else if (n == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
            out += code;
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace kivhost
