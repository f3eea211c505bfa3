// A plan item's stream limits, read from its [item.limits] table:
//   min_rate_hz, max_rate_hz, max_gap_ms, and per axis [item.limits.z] mean = [low, high],
//   sd = [low, high].
#pragma once

#include <toml++/toml.h>

#include <string>

#include "judge/sensor_kinds.h"
#include "judge/stream_judgement.h"

namespace kivhost {

// Throws InputError at the line of the offending key; with the item's sensor kind, also for an
// axis the sensor has not (`[item.limits.z]` of the light sensor, whose one value is "value").
StreamLimits read_stream_limits(const toml::table &limits, const std::string &path,
                                const SensorKind *kind = nullptr);

}  // namespace kivhost
