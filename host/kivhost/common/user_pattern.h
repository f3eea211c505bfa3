// Regular expressions a user types (a station's serial pattern), matched by PCRE2 (Perl syntax)
// with a bound on the work of every match, so that no pattern can hold a station up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kivhost {

class UserPattern {
  public:
    // The longest pattern taken, in bytes.
    static constexpr size_t kLongestPattern = 1024;

    UserPattern() = default;
    // `text` compiled. Throws InputError naming it as `what` ("--serial-pattern") with PCRE2's
    // reason and offset when it is no pattern, or is longer than kLongestPattern.
    UserPattern(const std::string &text, const std::string &what);

    bool empty() const { return text_.empty(); }
    const std::string &text() const { return text_; }

    enum class Match { Yes, No, TooCostly };
    // Whether the whole of `subject` matches (no match of a part). TooCostly: the match passed
    // its bound of backtracking, depth or memory before it could tell.
    Match whole(std::string_view subject) const;

  private:
    std::string text_;
    std::shared_ptr<void> code_;  // the compiled pcre2_code
};

}  // namespace kivhost
