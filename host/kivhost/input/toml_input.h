// Reading kivhost's TOML input files (device profiles, test plans) with errors that point at
// the file, line and column, so a mistake in a file is found before anything runs.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/input_checks.h"

namespace kivhost {

// A TOML file read whole (at most bounds::kTomlBytes) and parsed.
toml::table read_toml_file(const std::string &path, const std::string &what);

// A parsed TOML document; syntax errors come back as "file:line:column: description".
toml::table parse_toml(const std::string &text, const std::string &path);

// Text of a parameter value as the module will see it: strings as they are, numbers in their
// shortest exact form, booleans as "true"/"false".
std::string scalar_text(const toml::node &node, const std::string &path);

// "file:line:column" of a node, for error messages.
std::string where(const toml::node &node, const std::string &path);
// Likewise of a key, or of its value where the key carries no position.
std::string where(const toml::key &key, const toml::node &value, const std::string &path);

// Reads the keys of one table. Every key must be asked for before finish(): a misspelt key is
// reported instead of being silently ignored.
class TableReader {
  public:
    TableReader(const toml::table &table, std::string path, std::string what);

    const toml::node *optional(std::string_view key);
    const toml::node &required(std::string_view key);

    std::string text(const toml::node &node) const;
    int64_t integer(const toml::node &node) const;
    int int32(const toml::node &node) const;
    double number(const toml::node &node) const;  // an integer or a float
    float single(const toml::node &node) const;   // a number that fits a float, finite
    double seconds(const toml::node &node, const std::string &name) const;  // a duration
    int int_in(const toml::node &node, int min, int max) const;
    bool boolean(const toml::node &node) const;
    const toml::table &table(const toml::node &node) const;
    const toml::array &array(const toml::node &node) const;

    // Keys that belong in another table, to point a key misplaced here to it.
    struct Elsewhere {
        std::vector<std::string> keys;
        std::string table;  // as it is written: "signal = { ... }"
    };
    // Throws for the first key that nobody read, with the nearest key that was read (or of
    // `elsewhere`) where one is near.
    void finish(const Elsewhere &elsewhere = {}) const;

    [[noreturn]] void fail(const toml::node &node, const std::string &message) const;
    [[noreturn]] void fail_here(const std::string &message) const;

    const std::string &path() const { return path_; }
    const toml::table &source() const { return table_; }

  private:
    const toml::table &table_;
    std::string path_;
    std::string what_;  // e.g. "sensor", "item"; used in messages
    std::set<std::string, std::less<>> read_;
};

}  // namespace kivhost
