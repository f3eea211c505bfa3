// The line's live page of `kivhost serve`: its files (the page, its style, its script and
// Chart.js, all built in) and the JSON of the line's state that its script asks for.
#pragma once

#include <cstdint>
#include <string>

#include "results/line_view.h"

namespace kivhost {

struct PageFile {
    const char *path;  // "/", "/style.css", ...
    const char *type;  // its Content-Type
    std::string body;
};

// The file served at `path`; nullptr for any other path.
const PageFile *line_page_file(const std::string &path);

// The state as the page's script reads it. `error`: why the latest read failed (the view is
// then the last one read); empty when it did not.
std::string line_state_json(const LineView &view, uint64_t generation, const std::string &database,
                            const std::string &follows, const std::string &error);

}  // namespace kivhost
