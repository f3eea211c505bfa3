// The HTML page of one plan run, from the JSON report `kivhost plan --report` writes: who ran
// it where and on what, the table of items, each stream's readings over time and each board
// test's attempts against its limits.
#pragma once

#include <cstddef>
#include <string>

namespace kivhost {

struct BuiltPage {
    std::string html;
    size_t items = 0;   // table rows (items, or items with yields for a history)
    size_t charts = 0;
};

// Throws InputError naming `source` when the text is not JSON or not a kivhost report.
BuiltPage run_page(const std::string &report_text, const std::string &source);

}  // namespace kivhost
