// The sensor types kivhost knows, in one table: the module's type codes and names, the unit of
// each type's readings, and how a board test judges it and with which limit keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivhost {

// How the module's board test judges a reading of the type.
enum class Judged { ThreeAxes, OneValue, Not };

struct SensorKind {
    int code;                  // the platform's sensor type code (SENSOR_TYPE_HALL: the vendor's hall sensor)
    const char *prefix;        // what the module's "type" parameter must begin with
    const char *display;       // the module's three-letter name in log lines and result texts
    const char *profile_name;  // the name device profiles use
    const char *unit;          // of every value of a reading; empty for a unitless one
    Judged judged;
};

// Every type the module knows, in the module's order of prefixes.
const std::vector<SensorKind> &sensor_kinds();

// nullptr when the table does not hold it.
const SensorKind *sensor_kind_by_code(int code);
const SensorKind *sensor_kind_by_display(std::string_view display);  // "Acc"
// As the module reads a "type" parameter: the first three characters, case-sensitive.
const SensorKind *sensor_kind_by_type_param(std::string_view type);

// The names of a reading's values: x, y, z, or value.
std::vector<std::string> value_names(const SensorKind &kind);

// The limit keys a board test reads for one value name: {"z_min_limit", "z_max_limit"}, or
// {"min_limit", "max_limit"} for "value".
struct LimitKeys {
    std::string low;
    std::string high;
};
LimitKeys limit_keys(const std::string &value_name);

}  // namespace kivhost
