// What every reader of kivhost's input checks the same way: files that must be regular and not
// too large, and numbers that must be finite and within range.
#pragma once

#include <cstddef>
#include <string>

#include "common/errors.h"

namespace kivhost {

// The whole file, or an InputError naming the file and what is wrong: the system's reason, not
// a regular file (a device, a FIFO, a folder), or larger than `max_bytes`.
std::string read_input_file(const std::string &path, const std::string &what, size_t max_bytes);

// Empty when `seconds` is a duration kivhost accepts (above 0, at most a week), else what is
// wrong with it, to follow the name of the setting: "must be above 0".
std::string duration_problem(double seconds);

// Empty when `value` fits a float and is finite, else what is wrong with it.
std::string float_problem(double value);

// What is wrong with the value of a command-line option: "the value is empty" (an empty value
// is not "not given"), with `number` also "'0x10' is not a decimal number"; "" when it is fine.
std::string option_value_problem(const std::string &text, bool number);

// Empty when `text` is a decimal number as a person writes one ("-0.5", "10", "1e-3", "+2."),
// else what is wrong with it: "is not a decimal number" (a word, "9,3", "0x10", "inf", "").
std::string decimal_problem(const std::string &text);

}  // namespace kivhost
