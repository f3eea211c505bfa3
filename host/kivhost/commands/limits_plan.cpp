#include "commands/limits_plan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kivhost {

namespace {

std::string shortest(float f) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // The module converts through a double: the shortest float text is kept only when that
    // gives the same float, else the float's exact double is written.
    if (static_cast<float>(std::strtod(text.c_str(), nullptr)) != f) {
        auto [e2, ec2] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(f));
        text.assign(buffer, ec2 == std::errc() ? e2 : buffer);
    }
    return text;
}

}  // namespace

std::string written_limit(double value, LimitSide side) {
    float f = static_cast<float>(value);
    if (side == LimitSide::Low && static_cast<double>(f) > value)
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    if (side == LimitSide::High && static_cast<double>(f) < value)
        f = std::nextafter(f, std::numeric_limits<float>::infinity());
    std::string text = shortest(f);
    // A TOML float, not an integer: "5" is "5.0".
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string proposal_caveat(size_t count, double sd) {
    std::string caveat;
    if (count < kFewValues) caveat = "from " + std::to_string(count) + " values, fewer than " + std::to_string(kFewValues);
    if (sd == 0) caveat += (caveat.empty() ? "" : "; ") + std::string("with a spread of 0");
    return caveat;
}

}  // namespace kivhost
