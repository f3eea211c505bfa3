// Reading kivhost's TOML input files with errors that name the file, line and column.
#include "input/toml_input.h"

#include <charconv>
#include <limits>

#include "common/bounds.h"
#include "input/parameter_keys.h"

namespace kivhost {

// A region may carry no file name of its own; the caller's path then stands in.
static std::string position(const toml::source_region &region, const std::string &path) {
    const std::string &file = region.path ? *region.path : path;
    return file + ":" + std::to_string(region.begin.line) + ":" + std::to_string(region.begin.column);
}

toml::table parse_toml(const std::string &text, const std::string &path) {
    try {
        // The path goes to the parser so that the nodes carry it, and where() can later name the
        // file from a node alone. The parser's exception is turned into InputError, giving callers
        // one type for bad syntax and bad values.
        return toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        throw InputError(position(e.source(), path) + ": " + std::string(e.description()));
    }
}

toml::table read_toml_file(const std::string &path, const std::string &what) {
    return parse_toml(read_input_file(path, what, bounds::kTomlBytes), path);
}

std::string where(const toml::node &node, const std::string &path) {
    return position(node.source(), path);
}

std::string where(const toml::key &key, const toml::node &value, const std::string &path) {
    // Lines count from 1, so a begin line of 0 means that the key has no position.
    return position(key.source().begin.line ? key.source() : value.source(), path);
}

std::string scalar_text(const toml::node &node, const std::string &path) {
    if (auto s = node.as_string()) return s->get();
    if (auto i = node.as_integer()) return std::to_string(i->get());
    if (auto f = node.as_floating_point()) {
        // Shortest text that reads back as the same double: 0.5 stays "0.5", not "0.500000".
        char buffer[64];
        // The shortest form of a double needs at most 24 characters, so the buffer has room to
        // spare. Should the conversion report an error, control falls through to the final throw.
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f->get());
        if (ec == std::errc()) return std::string(buffer, end);
    }
    if (auto b = node.as_boolean()) return b->get() ? "true" : "false";
    // Tables, arrays, dates and times end here.
    throw InputError(where(node, path) + ": expected a string, a number or a boolean");
}

static const char *type_name(const toml::node &node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// The table is held by reference, so it must outlive the reader; path and what are copies used in
// messages.
TableReader::TableReader(const toml::table &table, std::string path, std::string what)
    : table_(table), path_(std::move(path)), what_(std::move(what)) {}

const toml::node *TableReader::optional(std::string_view key) {
    // The key is noted even when the table lacks it. finish() thus accepts it if present, and can
    // suggest it for a misspelling if not: asking for "seconds" makes it the hint for "secnds".
    read_.emplace(key);
    return table_.get(key);
}

// The reference leads into the table. Asking goes through optional(), so a required key also
// counts as read.
const toml::node &TableReader::required(std::string_view key) {
    const toml::node *node = optional(key);
    if (!node) fail_here(what_ + " has no '" + std::string(key) + "'");
    return *node;
}

// Like the other typed readers, it converts nothing: an integer is not taken as text. No return
// follows fail(), which does not come back.
std::string TableReader::text(const toml::node &node) const {
    if (auto s = node.as_string()) return s->get();
    fail(node, std::string("expected a string, found ") + type_name(node));
}

int64_t TableReader::integer(const toml::node &node) const {
    if (auto i = node.as_integer()) return i->get();
    fail(node, std::string("expected an integer, found ") + type_name(node));
}

int TableReader::int32(const toml::node &node) const {
    int64_t value = integer(node);
    // The test is made on the 64-bit value, before the cast could change it.
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        fail(node, "integer " + std::to_string(value) + " does not fit in 32 bits");
    return static_cast<int>(value);
}

double TableReader::number(const toml::node &node) const {
    if (auto f = node.as_floating_point()) return f->get();
    // Lets a file write 5 where 5.0 is meant. An integer beyond 2^53 may be rounded to the nearest
    // double.
    if (auto i = node.as_integer()) return static_cast<double>(i->get());
    fail(node, std::string("expected a number, found ") + type_name(node));
}

float TableReader::single(const toml::node &node) const {
    double value = number(node);
    // An empty text means that the value is acceptable; otherwise it completes the sentence begun
    // in the message. The range is tested on the double, before narrowing.
    std::string problem = float_problem(value);
    if (!problem.empty()) fail(node, "the number " + problem);
    return static_cast<float>(value);
}

double TableReader::seconds(const toml::node &node, const std::string &name) const {
    double value = number(node);
    std::string problem = duration_problem(value);
    if (!problem.empty()) fail(node, name + " " + problem);
    return value;
}

int TableReader::int_in(const toml::node &node, int min, int max) const {
    int64_t value = integer(node);
    // Both bounds are allowed values.
    if (value < min || value > max)
        fail(node, "integer " + std::to_string(value) + " is outside " + std::to_string(min) +
                       " to " + std::to_string(max));
    return static_cast<int>(value);
}

bool TableReader::boolean(const toml::node &node) const {
    if (auto b = node.as_boolean()) return b->get();
    fail(node, std::string("expected true or false, found ") + type_name(node));
}

const toml::table &TableReader::table(const toml::node &node) const {
    if (auto t = node.as_table()) return *t;
    fail(node, std::string("expected a table, found ") + type_name(node));
}

const toml::array &TableReader::array(const toml::node &node) const {
    if (auto a = node.as_array()) return *a;
    fail(node, std::string("expected an array, found ") + type_name(node));
}

void TableReader::finish(const Elsewhere &elsewhere) const {
    for (auto &&[key, node] : table_) {
        // read_ compares with std::less<>, so the key's string_view is looked up without building
        // a string.
        if (read_.count(key.str()) == 0) {
            const toml::source_region &at = key.source().begin.line ? key.source() : node.source();
            std::string message = position(at, path_) + ": unknown key '" + printable(std::string(key.str())) +
                                  "' in " + what_;
            // Suggestions come first from the keys asked for on this table. Those of another table
            // are tried only when none here is near, and the hint then names that table.
            std::vector<std::string> known(read_.begin(), read_.end());
            if (auto near = closest_key(std::string(key.str()), known))
                message += " (did you mean '" + *near + "'?)";
            else if (auto there = closest_key(std::string(key.str()), elsewhere.keys))
                message += " (did you mean '" + *there + "' in " + elsewhere.table + "?)";
            throw InputError(message);
        }
    }
}

void TableReader::fail(const toml::node &node, const std::string &message) const {
    throw InputError(where(node, path_) + ": " + message);
}

// For mistakes with no node of their own, such as a missing key: the message points at the start
// of the table.
void TableReader::fail_here(const std::string &message) const {
    throw InputError(position(table_.source(), path_) + ": " + message);
}

}  // namespace kivhost
