// Measurements and identity as the reports carry them: JSON that a parser reads back, JUnit
// property pairs, the table cell.
#include <gtest/gtest.h>
#include <unistd.h>
#include <hardware/vorn_sensors.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "report/measurement_forms.h"
#include "record/run_identity.h"

namespace kivhost {
namespace {

using nlohmann::json;

// `inside` comes from the real limit check, so the fixtures agree with the code that judges.
// `marginal` is left at its default.
Measurement axis(const std::string &name, double value, double low, double high) {
    Measurement m;
    m.name = name;
    m.value = value;
    m.low = low;
    m.high = high;
    m.unit = "m/s²";
    m.inside = inside_limits(value, low, high);
    return m;
}

// x and y lie within ±0.5, while z at 11.78011 is above its upper limit of 10.3. The tests below
// rely on exactly this one value being outside, at index 2.
std::vector<Measurement> offset_reading() {
    return {axis("x", -0.00419, -0.5, 0.5), axis("y", -0.01672, -0.5, 0.5), axis("z", 11.78011, 9.3, 10.3)};
}

TEST(MeasurementReport, CellShowsEachValueBesideItsLimitsAndMarksTheOneOutside) {
    EXPECT_EQ(measurements_cell(offset_reading(), false),
              "x = -0.00419 [-0.50000, 0.50000], y = -0.01672 [-0.50000, 0.50000], "
              "z = 11.78011 ✗ [9.30000, 10.30000] m/s²");
    // A single measurement shares its unit with itself, so the unit is expected after the colour
    // reset.
    EXPECT_EQ(measurements_cell({offset_reading()[2]}, true), "\033[31mz = 11.78011 ✗ [9.30000, 10.30000]\033[0m m/s²");
    // A rate in Hz beside an axis in m/s² forces one unit per value, and the unset upper limit has
    // to show as "-".
    Measurement rate;
    rate.name = "rate";
    rate.value = 50;
    rate.low = 45;
    rate.unit = "Hz";
    rate.inside = true;
    EXPECT_EQ(measurements_cell({rate, offset_reading()[0]}, false),
              "rate = 50.00000 [45.00000, -] Hz, x = -0.00419 [-0.50000, 0.50000] m/s²");
}

TEST(MeasurementReport, FailureTextNamesEveryValueOutside) {
    EXPECT_EQ(failure_text(offset_reading()), "z = 11.78011 outside [9.30000, 10.30000] m/s²");
    auto both = offset_reading();
    both[0].value = 2;
    // Changing the value does not recompute the flag, so it is set by hand to keep the two
    // consistent.
    both[0].inside = false;
    EXPECT_EQ(failure_text(both), "x = 2.00000 outside [-0.50000, 0.50000] m/s²; z = 11.78011 outside [9.30000, 10.30000] m/s²");
    // With nothing outside its limits the text is empty, not a message that says so.
    EXPECT_EQ(failure_text({offset_reading()[0]}), "");
}

TEST(MeasurementReport, JsonCarriesNonFiniteValuesAsTextBesideNull) {
    Measurement m = axis("value", std::numeric_limits<double>::infinity(), 0, 1);
    // Dumping and parsing again shows that the output is valid JSON even with an infinity and a
    // NaN among the values.
    json j = json::parse(measurements_json({m, axis("z", std::nan(""), 0, 1), offset_reading()[2]}).dump());
    EXPECT_TRUE(j[0]["value"].is_null());
    EXPECT_EQ(j[0]["value_text"], "inf");
    EXPECT_EQ(j[1]["value_text"], "nan");
    // Compares the whole object, so a stray "value_text" beside a finite value would fail here as
    // well.
    EXPECT_EQ(j[2], json::parse(R"({"name":"z","value":11.78011,"low":9.3,"high":10.3,"low_missing":false,)"
                                R"("high_missing":false,"unit":"m/s²","inside":false,"marginal":false})"));
}

TEST(MeasurementReport, BoardPropertiesHoldTheReportedAndEveryAttempt) {
    BoardMeasurements b;
    b.sensor = "Acc";
    b.attempts = {{1, false, offset_reading()}, {2, false, offset_reading()}};
    b.reported = offset_reading();
    auto p = board_properties(b);
    // Three reported values and two attempts of three make 3 + 2 × 3 = 9. Index 2 is therefore the
    // reported z, and index 8 the z of the second attempt.
    ASSERT_EQ(p.size(), 9u);
    EXPECT_EQ(p[2], (std::pair<std::string, std::string>("z", "z = 11.78011 outside [9.30000, 10.30000] m/s²")));
    EXPECT_EQ(p[8].first, "attempt 2: z");
    json j = board_json(b);
    EXPECT_EQ(j["attempts"].size(), 2u);
    EXPECT_EQ(j["attempts"][1]["attempt"], 2);
}

TEST(RunIdentity, JsonAndPropertiesCarryEveryField) {
    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    std::string path = ::testing::TempDir() + "/identity-plan-" + std::to_string(::getpid()) + ".toml";
    // The temporary stream is closed at the end of this statement, so the three bytes are on file
    // before FileIdentity::of reads them for the size and hash checked below.
    std::ofstream(path) << "abc";
    // Removes the file when the test body is left, by whichever path.
    struct Gone {
        std::string path;
        ~Gone() { ::unlink(path.c_str()); }
    } gone{path};
    RunIdentity id;
    id.kivhost_version = "v1-2-gabc";
    id.host_name = "bench-3";
    id.serial = "SN123";
    id.station = "ST-7";
    id.line = "L2";
    id.operator_name = "ana";
    id.module = FileIdentity::of(path);
    id.descriptor_version = 1;
    id.descriptor_name = "Sensor";
    id.device_name = "built-in phone";
    id.device_sha256 = sha256_hex("profile");
    id.plan = FileIdentity::of(path);
    id.started = std::chrono::system_clock::time_point(std::chrono::seconds(1798084327));
    // 61 seconds carry the time over a minute: 03:52:07 becomes 03:53:08.
    id.ended = id.started + std::chrono::seconds(61);
    json j = json::parse(identity_json(id).dump());
    EXPECT_EQ(j["module"]["sha256"], sha256_hex("abc"));
    EXPECT_EQ(j["module"]["size"], 3);
    EXPECT_EQ(j["plan"]["path"], path);
    EXPECT_EQ(j["started_at"], "2026-12-24T03:52:07Z");
    EXPECT_EQ(j["ended_at"], "2026-12-24T03:53:08Z");
    EXPECT_EQ(j["operator"], "ana");
    EXPECT_EQ(j["descriptor"]["name"], "Sensor");

    // The second half clears the serial and points the module at a file that does not exist, to
    // see how absent facts are reported.
    id.serial.clear();
    id.module = FileIdentity::of(path + ".missing");
    j = identity_json(id);
    EXPECT_TRUE(j["serial"].is_null());
    EXPECT_TRUE(j["module"]["sha256"].is_null());
    EXPECT_EQ(j["module"]["error"], "No such file or directory");
    // The two forms differ on what is absent: JSON keeps the key with null, while the properties
    // drop the entry. The plan's hash is still there, since its file exists.
    auto props = identity_properties(id);
    auto has = [&](const std::string &name) {
        for (const auto &p : props)
            if (p.first == name) return true;
        return false;
    };
    EXPECT_TRUE(has("station") && has("operator") && has("plan_sha256") && has("device_sha256"));
    EXPECT_FALSE(has("serial") || has("module_sha256"));
}

}  // namespace
}  // namespace kivhost
