// The sensor listing of `kivhost sensors`: one line per sensor, in columns.
#include <gtest/gtest.h>
#include <hardware/vorn_sensors.h>

#include "phone/sensor_listing.h"

namespace kivhost {
namespace {

// Builds two simulated sensors and checks the text sensor_listing makes of them, a header and one
// line each, exact to the spacing, so a change of column width or number format fails here.
TEST(SensorListing, OneLinePerSensorInColumns) {
    auto sim_sensor = [](const char *name, int handle, int type, float range, float resolution) {
        sim::SimSensor s;
        s.name = name;
        s.handle = handle;
        s.type = type;
        s.max_range = range;
        s.resolution = resolution;
        return s;
    };
    sim::SimSensor acc = sim_sensor("BMI160 Accelerometer", 1, 1, 78.4532f, 0.0023946f);
    acc.signal.value = {0, 0, 9.80665f};
    acc.signal.noise = 0.02f;
    acc.min_delay_us = 2500;
    acc.max_delay_us = 1000000;
    // Neither delay is set here, which the expected line shows as "- to -"; silent takes the place
    // of the signal's description.
    sim::SimSensor hall = sim_sensor("Hall", 14, SENSOR_TYPE_HALL, 1, 1);
    hall.silent = true;
    auto lines = sensor_listing({acc, hall});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "handle  name                  type             range   resolution  delays (µs)      signal");
    // Figures keep five significant digits: 78.4532 reads 78.453 and 9.80665 reads 9.8067.
    EXPECT_EQ(lines[1], "1       BMI160 Accelerometer  1 accelerometer  78.453  0.0023946   2500 to 1000000  constant (0, 0, 9.8067) m/s², noise sd 0.02");
    EXPECT_EQ(lines[2], "14      Hall                  33171016 hall    1       1           - to -           silent (never reports)");
}

}  // namespace
}  // namespace kivhost
