#include "common/number_forms.h"

#include <cmath>
#include <cstdio>

namespace kivhost {

std::string formatted(const char *format, double value) {
    char buffer[400];  // the widest double in "%f" has 309 digits before the point
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string value_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return formatted("%.5f", value);
}

std::string seconds_text(double seconds) { return formatted("%.2f s", seconds); }

}  // namespace kivhost
