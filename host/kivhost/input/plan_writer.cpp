// Test plans written as TOML.
#include "input/plan_writer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/visible_text.h"

namespace kivhost {

namespace {

// Keeps six significant digits. The ".0" makes TOML read a float instead of an integer: 40 becomes
// "40.0", while 1000000 becomes "1e+06" and needs nothing more.
std::string number_text(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    std::string text = buffer;
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string toml_string(const std::string &text) {
    std::string out = "\"";
    // Each branch moves i itself, by one byte or by a whole UTF-8 sequence. Line breaks are
    // escaped as control characters, so the string stays on one line.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
            ++i;
        } else if (size_t n = utf8_sequence_length(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            // Only this byte is replaced and reading goes on at the next, so valid text after a
            // broken byte is kept.
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string toml_value(const std::string &text) {
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0, digits = 0, dots = 0;
    // TOML numbers allow no leading zeros and no bare leading point: "0.5" and "-0" may stay bare,
    // "05" and ".5" are quoted.
    bool plain = i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
                 !(text[i] == '0' && i + 1 < text.size() && text[i + 1] != '.');
    // Accepts one point with something after it: "9.81" stays bare, while "1.", "1.2.3" and "1e5"
    // are quoted.
    for (; plain && i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) ++digits;
        else if (text[i] == '.' && dots++ == 0 && i + 1 < text.size()) continue;
        else plain = false;
    }
    return plain && digits > 0 ? text : toml_string(text);
}

std::string toml_key(const std::string &key) {
    // An empty key passes all_of(), so it needs its own test to end up quoted.
    bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-';
    });
    return bare ? key : toml_string(key);
}

// A TOML table header claims the keys after it, so an item's own keys must come before
// [item.params]. Parameter and default values are inserted as ready TOML text, and heading and
// notes as they stand, so each of those must be a single line.
std::string plan_toml(const std::string &heading, const std::string &name, const std::vector<WrittenItem> &items,
                      const std::map<std::string, std::string> &defaults) {
    std::string out = "# " + heading + "\nname = " + toml_string(name) + "\n";
    if (!defaults.empty()) {
        out += "\n[defaults]\n";
        for (const auto &[key, value] : defaults) out += toml_key(key) + " = " + value + "\n";
    }
    for (const WrittenItem &item : items) {
        out += "\n[[item]]\nname = " + toml_string(item.name) + "\nsubcmd = " + toml_string(item.subcmd) + "\n";
        for (const std::string &note : item.notes) out += "# " + note + "\n";
        if (item.expect_fail) out += "expect = \"fail\"\n";
        if (item.timeout) out += "timeout = " + number_text(*item.timeout) + "\n";
        if (item.seconds) out += "seconds = " + number_text(*item.seconds) + "\n";
        if (!item.record.empty()) out += "record = " + toml_string(item.record) + "\n";
        if (item.allow_unknown_params) out += "allow_unknown_params = true\n";
        if (item.missing_limit_is_zero) out += "missing_limit_is_zero = true\n";
        out += "[item.params]\n";
        for (const auto &[key, value] : item.params) out += toml_key(key) + " = " + value + "\n";
        // With axis limits alone, the [item.limits] header is still written, empty, ahead of the
        // axis tables.
        if (item.limits.empty() && item.axis_limits.empty()) continue;
        out += "[item.limits]\n";
        for (const std::string &line : item.limits) out += line + "\n";
        for (const auto &[axis, lines] : item.axis_limits) {
            out += "[item.limits." + toml_key(axis) + "]\n";
            for (const std::string &line : lines) out += line + "\n";
        }
    }
    return out;
}

}  // namespace kivhost
