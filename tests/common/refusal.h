// "This input is refused with this text": the message of the InputError that `read` throws,
// with every `folder` + "/" taken out of it (so that a table of cases holds file names, not a
// test's temporary folder), or "accepted" when it throws none.
#pragma once

#include <string>

#include "common/errors.h"

template <class Read>
std::string refusal_of(Read &&read, const std::string &folder = "") {
    try {
        read();
    } catch (const kivhost::InputError &e) {
        std::string text = e.what();
        if (!folder.empty())
            for (size_t at; (at = text.find(folder + "/")) != std::string::npos;) text.erase(at, folder.size() + 1);
        return text;
    }
    return "accepted";
}
