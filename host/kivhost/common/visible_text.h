// Text from files, logs and the database shown on a terminal: control characters made visible,
// so that a name cannot set the terminal's title, clear its screen or hide a line.
#pragma once

#include <cstddef>
#include <string>

namespace kivhost {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 where the bytes there
// are no UTF-8 (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t utf8_sequence_length(const std::string &text, size_t at);

// `text` with every control character as an escape: C0 ones and DEL as \xNN, the C1 ones
// (U+0080 to U+009F, which some terminals obey as escapes too) as \u0080 ... \u009f, and bytes
// that are no UTF-8 as \xNN. Printable text, any script's, is kept as it is.
std::string visible(const std::string &text);

}  // namespace kivhost
