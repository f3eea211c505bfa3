// Reading a station's log back into sensors, readings and board tests: the module's texts
// behind any prefix, the lines that are refused, and what the rebuilt files hold.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

#include "common/errors.h"
#include "input/log_import.h"
#include "input/test_plan.h"
#include "phone/device_profile.h"
#include "refusal.h"
#include "temp_files.h"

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

// The log mixes two prefixes, a dated one and "host| ", so the parser has to find the module's
// text inside a line. Names and types come from the activate lines, while later lines use the
// short names Gyr and Lux. No line joins Lux to TSL2572 Light, yet its reading must land on that
// sensor.
TEST(ImportLog, BoardTestsAndReadingsBehindAnyPrefix) {
    ImportedLog log = import_log(kLog, "station.log");
    ASSERT_EQ(log.sensors.size(), 2u);
    EXPECT_EQ(log.sensors[0].name, "BMI160 Gyroscope");
    EXPECT_EQ(log.sensors[0].type, 4);
    // No received-data line names the gyroscope, so it is listed with no samples. The closing -nan
    // reading of the light sensor likewise adds no sample: the vector expected below holds one.
    EXPECT_TRUE(log.sensors[0].samples.empty());
    EXPECT_EQ(log.sensors[1].name, "TSL2572 Light");
    // The board test's readings; its result line repeats the attempt and is not counted.
    EXPECT_EQ(log.sensors[1].samples, (std::vector<std::vector<std::string>>{{"320.67352"}}));
    // Guards the indexing below. The gyroscope's run logged no limitation line, so its parameters
    // are the type alone. The light sensor's limits keep the log's own text, five decimals
    // included; normalising them is left to the writing step.
    ASSERT_EQ(log.board_tests.size(), 2u);
    EXPECT_EQ(log.board_tests[0].name, "Gyr board test");
    EXPECT_EQ(log.board_tests[0].params, (kivhost::ParamList{{"type", "gyr"}}));
    EXPECT_EQ(log.board_tests[1].params,
              (kivhost::ParamList{{"max_limit", "2000.00000"}, {"min_limit", "10.00000"}, {"type", "lig"}}));
}

// Units framed by their serial: a unit tested again is a unit of its own ("-run2"), lines
// outside every frame belong to none, a serial that is no safe file name is made one, and a
// log cut short inside a unit keeps that unit's lines so far.
TEST(ImportLog, FramedUnitsAreReadApart) {
    std::string light = "host| [3] sensor_init: VORN SENSOR: sensor(TSL2572 Light), type(5) activate success\n";
    std::string log = "host| [kivhost] unit start: SN-1\n" + light +
                      "host| [kivhost] unit end: SN-1\n"
                      "host| [3] sensor_init: VORN SENSOR: sensor(BMI160 Gyroscope), type(4) activate success\n"
                      "host| [kivhost] unit start: SN-1\n" + light +
                      "host| VORN SENSOR: from sensor(Lux) received data: value=1.00000\n"
                      "host| [kivhost] unit end: SN-1\n"
                      "[kivhost] unit start: ../up\n"
                      "[kivhost] unit end: ../up\n"
                      "[kivhost] unit start: SN-2\n" + light;
    std::vector<kivhost::ImportedUnit> units = kivhost::import_units(log, "station.log");
    ASSERT_EQ(units.size(), 4u);
    EXPECT_EQ(units[0].name, "SN-1");
    EXPECT_EQ(units[1].name, "SN-1-run2");
    EXPECT_EQ(units[1].serial, "SN-1");
    EXPECT_EQ(units[1].start_line, 5);
    for (int i : {0, 1}) {
        ASSERT_EQ(units[i].log.sensors.size(), 1u) << i;  // not the gyroscope between the frames
        EXPECT_EQ(units[i].log.sensors[0].name, "TSL2572 Light");
    }
    EXPECT_TRUE(units[0].log.sensors[0].samples.empty());
    EXPECT_EQ(units[1].log.sensors[0].samples.size(), 1u);
    EXPECT_EQ(units[2].name, "unit_.._up");
    EXPECT_TRUE(units[2].log.sensors.empty());
    EXPECT_TRUE(units[0].ended);
    EXPECT_FALSE(units[3].ended);
    EXPECT_EQ(units[3].log.sensors.size(), 1u);
    // A log without frames is no unit's: it is read whole, as before.
    EXPECT_TRUE(kivhost::import_units(kLog, "station.log").empty());
}

// Compares whole messages, so the file name, the line number counted from 1 and the reason are all
// fixed. A log with no sensor at all is refused as a whole, and that message carries no line
// number.
TEST(ImportLog, LinesThatCannotBeReadAreRefusedWithTheirNumber) {
    struct Case {
        std::string log, error;
    };
    // A general number parser such as strtod would take both 0x10 and 1e5, yet the log reader must
    // refuse them. The last two cases concern the shape of a reading: two of Acc's three axes,
    // then one value where the line before had three.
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
        // Calls import_log alone, so these refusals come from reading the text, before anything is
        // written.
        EXPECT_EQ(refusal_of([&] { import_log(c.log, "station.log"); }), c.error) << c.log;
    }
}

// Whatever a station's log holds, every file import-log writes loads in kivhost: each sensor
// its own replay, names escaped, numbers normalised, unique item names.
class ImportWrite : public TempFiles {
  protected:
    // A finished run is what makes a plan file expected. A log of bare readings must give a
    // profile and replays without board-tests.toml.
    static bool log_has_board_test(const std::string &log) { return log.find("run pcba finished") != std::string::npos; }

    // The log imported into dir_/out, and every file there loaded: the profile and the plan.
    std::pair<kivhost::DeviceProfile, kivhost::TestPlan> import_and_load(const std::string &log) {
        // Both loaders run on the files just written, so a file that kivhost cannot read back
        // fails the test here, before any value is compared.
        std::string out = dir_ + "/out";
        kivhost::write_imported(import_log(log, "station.log"), out);
        // readdir also returns "." and "..", which is why the expected set below starts with them.
        std::set<std::string> names;
        DIR *d = opendir(out.c_str());
        for (dirent *e; d && (e = readdir(d));) names.insert(e->d_name);
        if (d) closedir(d);
        kivhost::DeviceProfile profile = kivhost::load_device_profile(out + "/phone.toml");
        kivhost::TestPlan plan;
        // Without the file, plan stays default-constructed, and a test that expects items then
        // sees none.
        if (names.count("board-tests.toml")) plan = kivhost::load_test_plan(out + "/board-tests.toml");
        // Nothing else: every replay is one the profile reads.
        std::set<std::string> expected{".", "..", "phone.toml"};
        if (log_has_board_test(log)) expected.insert("board-tests.toml");
        // A replay's path starts with the output directory, so cutting that and the slash leaves
        // the bare name: with out "/tmp/x/out" of 10 characters, "/tmp/x/out/a.csv" cut at 11
        // gives "a.csv".
        for (const kivhost::ProfileFile &f : profile.files) expected.insert(f.path.substr(out.size() + 1));
        // Equality of the sets catches a stray file as well as a missing one.
        EXPECT_EQ(names, expected);
        return {profile, plan};
    }
};

// Acc and ACC would share a file name if case were folded, and "A c" and "A_c" if punctuation were
// replaced. A shared file would leave one sensor with another's reading, so each line starts with
// a different number.
TEST_F(ImportWrite, NamesThatDifferInCaseOrPunctuationKeepTheirOwnReplays) {
    std::string log =
        "from sensor(Acc) received data: x=1.00000, y=2.00000, z=3.00000\n"
        "from sensor(ACC) received data: value=7.00000\n"
        "from sensor(A c) received data: value=8.00000\n"
        "from sensor(A_c) received data: value=9.00000\n";
    auto [profile, plan] = import_and_load(log);
    ASSERT_EQ(profile.sensors.size(), 4u);
    const float first[] = {1, 7, 8, 9};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(profile.sensors[i].name);
        // One sample each: a second would mean that two sensors' readings were merged into one
        // replay.
        ASSERT_EQ(profile.sensors[i].signal.samples.size(), 1u);
        EXPECT_EQ(profile.sensors[i].signal.samples[0][0], first[i]);
    }
    // The three-axis sensor keeps its third column although the other sensors have a single value.
    EXPECT_EQ(profile.sensors[0].signal.samples[0][2], 3.0f);
}

TEST_F(ImportWrite, OddNamesAndNumbersAreWrittenSoThatTheyLoad) {
    std::string log =
        "sensor(Odd\x7f" "name\xff\xfe), type(1) activate success\n"
        "sensor(Quote\" and \\ back), type(5) activate success\n"
        "run pcba start for module:[Sensor]\n"
        "start sensor(Acc) enable\n"
        "sensor(Odd\x7f" "name\xff\xfe) enable success\n"
        "limitation for sensor(Acc): x(min=-007.50000,max=12345678901234567890123456), "
        "y(min=-1.00000,max=1.00000), z(min=9.30000,max=10.30000), data(x=-007.50000, y=0.00000, z=9.80000)\n"
        "run pcba finished for module:[Sensor]\n"
        "run pcba start for module:[Sensor]\n"
        "start sensor(Acc) enable\n"
        "limitation for sensor(Acc): x(min=1.00000,max=-1.00000), y(min=nan,max=inf), "
        "z(min=9.30000,max=10.30000), data(x=0.00000, y=0.00000, z=9.80000)\n"
        "run pcba finished for module:[Sensor]\n"
        "run pcba start for module:[Sensor]\n"
        "start sensor(Wat) enable\n"
        "limitation for sensor(Wat): value(min=1.00000,max=2.00000), data(value=1.50000)\n"
        "run pcba finished for module:[Sensor]\n";
    auto [profile, plan] = import_and_load(log);
    ASSERT_GE(profile.sensors.size(), 2u);
    // The bytes FF and FE are not valid UTF-8, and each becomes its own U+FFFD (EF BF BD). The
    // control character 7F is valid and survives the round trip.
    EXPECT_EQ(profile.sensors[0].name, "Odd\x7f" "name\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(profile.sensors[1].name, "Quote\" and \\ back");
    // The log has no received-data line, so this sample comes from the data part of the first
    // limitation line, where -007.50000 is read as -7.5.
    EXPECT_EQ(profile.sensors[0].signal.samples[0][0], -7.5f);
    ASSERT_EQ(plan.items.size(), 3u);
    EXPECT_EQ(plan.items[0].name, "Acc board test");
    // The second run of Acc gets a number, since item names in a plan must differ.
    EXPECT_EQ(plan.items[1].name, "Acc board test 2");
    // Limits are rewritten as the shortest text of their double: 10.30000 becomes 10.3, and the
    // 26-digit maximum becomes 1.2345678901234568e+25. Parameters are sorted by key, and the
    // indices used below rely on that: 1 is x_max_limit and 4 is y_min_limit.
    EXPECT_EQ(plan.items[0].params, (kivhost::ParamList{{"type", "acc"},
                                                        {"x_max_limit", "1.2345678901234568e+25"},
                                                        {"x_min_limit", "-7.5"},
                                                        {"y_max_limit", "1"},
                                                        {"y_min_limit", "-1"},
                                                        {"z_max_limit", "10.3"},
                                                        {"z_min_limit", "9.3"}}));
    // Limits a plan would refuse, and a type the module has not, are what the line ran: kept raw.
    EXPECT_EQ(plan.items[1].params[1], (std::pair<std::string, std::string>{"x_max_limit", "-1"}));
    EXPECT_EQ(plan.items[1].params[4], (std::pair<std::string, std::string>{"y_min_limit", "nan"}));
    EXPECT_EQ(plan.items[2].params.back(), (std::pair<std::string, std::string>{"type", "Wat"}));
}

// The two cases are refused for different reasons. 1e50 is not a number form the reader takes.
// Fifty nines are well formed, but come to about 1e50, past the float maximum of about 3.4e38.
TEST_F(ImportWrite, WhatKivhostCouldNotLoadIsRefusedAtImportAndNothingIsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"x\nfrom sensor(Acc) received data: x=1e50, y=0, z=0\n", "station.log:2: a received-data line that cannot be read"},
        {"x\nfrom sensor(Acc) received data: x=" + std::string(50, '9') + ", y=0, z=0\n",
         "station.log:2: sensor(Acc) reads " + std::string(50, '9').substr(0, 64) +
             ", beyond the range of a float that a replay holds"},
    };
    for (const auto &c : cases) {
        const std::string &log = c.first;
        // The whole import runs inside the lambda, so the refusal may come from either the reading
        // or the writing step.
        EXPECT_EQ(refusal_of([&] { kivhost::write_imported(import_log(log, "station.log"), dir_ + "/out"); }), c.second);
        // Even the output directory must be absent. dir_ is shared by both cases, so a directory
        // left by the first would show in the second too.
        EXPECT_NE(access((dir_ + "/out").c_str(), F_OK), 0);
    }
}

}  // namespace
