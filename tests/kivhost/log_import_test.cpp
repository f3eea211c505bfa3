// Reading a station's log back into sensors, readings and board tests: the module's texts
// behind any prefix, the lines that are refused, and what the rebuilt files hold.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "input/log_import.h"
#include "refusal.h"

namespace {

using kivhost::import_log;
using kivhost::ImportedLog;

// Two board tests as a vendor's host logs them: a dead gyroscope (no reading, retried) and a
// light sensor passing on its first attempt; then two streamed readings of the light sensor.
constexpr char kLog[] =
    "01-01 00:00:00.000 I host: [3] sensor_init: VORN SENSOR: sensor(BMI160 Gyroscope), type(4) activate success\n"
    "01-01 00:00:00.001 I host: [3] sensor_init: VORN SENSOR: sensor(TSL2572 Light), type(5) activate success\n"
    "host| run pcba start for module:[Sensor]\n"
    "host| start sensor(Gyr) enable\n"
    "host| sensor(BMI160 Gyroscope) enable success\n"
    "host| VORN SENSOR: sensor(Gyr) no data received\n"
    "host| VORN SENSOR: sensor(Gyr) data test fail, start retry\n"
    "host| run pcba finished for module:[Sensor]\n"
    "host| run pcba start for module:[Sensor]\n"
    "host| start sensor(Lux) enable\n"
    "host| limitation for sensor(Lux): value(min=10.00000,max=2000.00000), data(value=320.67352)\n"
    "host| VORN SENSOR: from sensor(Lux) received data: value=320.67352\n"
    "host| run pcba finished for module:[Sensor]\n"
    "host| VORN SENSOR: from sensor(Lux) received data: value=-nan\n";

TEST(ImportLog, BoardTestsAndReadingsBehindAnyPrefix) {
    ImportedLog log = import_log(kLog, "station.log");
    ASSERT_EQ(log.sensors.size(), 2u);
    EXPECT_EQ(log.sensors[0].name, "BMI160 Gyroscope");
    EXPECT_EQ(log.sensors[0].type, 4);
    EXPECT_TRUE(log.sensors[0].samples.empty());
    EXPECT_EQ(log.sensors[1].name, "TSL2572 Light");
    // The board test's readings; its result line repeats the attempt and is not counted.
    EXPECT_EQ(log.sensors[1].samples, (std::vector<std::vector<std::string>>{{"320.67352"}}));
    ASSERT_EQ(log.board_tests.size(), 2u);
    EXPECT_EQ(log.board_tests[0].name, "Gyr board test");
    EXPECT_EQ(log.board_tests[0].params, (kivhost::ParamList{{"type", "gyr"}}));
    EXPECT_EQ(log.board_tests[1].params,
              (kivhost::ParamList{{"max_limit", "2000.00000"}, {"min_limit", "10.00000"}, {"type", "lig"}}));
}

TEST(ImportLog, LinesThatCannotBeReadAreRefusedWithTheirNumber) {
    struct Case {
        std::string log, error;
    };
    const Case cases[] = {
        {"12:00 wifi connected\n", "station.log: no sensor of the module found in the log"},
        {"x\nlimitation for sensor(Lux): value(min=0x10,max=1), data(value=1)\n",
         "station.log:2: a limitation line that cannot be read"},
        {"limitation for sensor(Lux): value(min=1,max=2), data(value=1e5)\n",
         "station.log:1: a limitation line that cannot be read"},
        {"from sensor(Acc) received data: x=1, y=2\n", "station.log:1: a received-data line that cannot be read"},
        {"from sensor(Acc) received data: x=1, y=2, z=3\nfrom sensor(Acc) received data: value=1\n",
         "station.log:2: sensor(Acc) has 1 values here and 3 before"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(refusal_of([&] { import_log(c.log, "station.log"); }), c.error) << c.log;
    }
}

}  // namespace
