// User patterns through PCRE2, its match, depth and heap limits set for every match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/user_pattern.h"

#include <pcre2.h>

#include "common/errors.h"

namespace kivhost {

namespace {

// Far above what a serial's pattern needs (a few hundred steps), far below what takes a
// noticeable time: a pattern that backtracks without end is cut off within milliseconds.
constexpr uint32_t kMatchLimit = 100000;
constexpr uint32_t kDepthLimit = 1000;
constexpr uint32_t kHeapLimitKiB = 1024;

pcre2_code *code_of(const std::shared_ptr<void> &code) { return static_cast<pcre2_code *>(code.get()); }

}  // namespace

UserPattern::UserPattern(const std::string &text, const std::string &what) : text_(text) {
    if (text.size() > kLongestPattern)
        throw InputError(what + " is longer than " + std::to_string(kLongestPattern) + " bytes");
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR reason[256];
        pcre2_get_error_message(error, reason, sizeof reason);
        throw InputError(what + " '" + text + "' is no regular expression: " + reinterpret_cast<const char *>(reason) +
                         " at offset " + std::to_string(offset));
    }
    code_.reset(code, [](void *c) { pcre2_code_free(static_cast<pcre2_code *>(c)); });
}

UserPattern::Match UserPattern::whole(std::string_view subject) const {
    if (!code_) return Match::Yes;
    std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context *)> context(pcre2_match_context_create(nullptr),
                                                                                   pcre2_match_context_free);
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data *)> data(
        pcre2_match_data_create_from_pattern(code_of(code_), nullptr), pcre2_match_data_free);
    if (!context || !data) return Match::TooCostly;
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
    int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.get(), context.get());
    if (rc >= 0) return Match::Yes;
    if (rc == PCRE2_ERROR_NOMATCH) return Match::No;
    return Match::TooCostly;
}

}  // namespace kivhost
