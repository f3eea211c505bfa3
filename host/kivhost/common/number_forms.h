// How kivhost writes its numbers for people, each form in one place: values and limits as the
// module prints its readings ("%5.5f"), durations in seconds.
#pragma once

#include <string>

namespace kivhost {

// "11.78011"; "nan", "inf", "-inf" for the values that are not finite.
std::string value_text(double value);

// "0.52 s", as the terminal shows how long something took.
std::string seconds_text(double seconds);

// One number in a printf form of one conversion ("%.3f", " at %.1f Hz").
std::string formatted(const char *format, double value);

}  // namespace kivhost
