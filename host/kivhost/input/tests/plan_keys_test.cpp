// A plan's parameter keys and identity fields, read by the plan parser: misspelt keys refused
// at their line unless allowed, [defaults] checked against every sub-command, station and line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.h"
#include "input/test_plan.h"
#include "refusal.h"

namespace kivhost {
namespace {

std::string plan_file(const std::string &text) {
    std::string path = ::testing::TempDir() + "/plan_keys_test-" + std::to_string(::getpid()) + ".toml";
    std::ofstream(path) << text;
    return path;
}

std::string refusal(const std::string &text, bool allow = false) {
    std::string path = plan_file(text);
    std::string message = refusal_of([&] { load_test_plan(path, allow); });
    ::unlink(path.c_str());
    return message.compare(0, path.size(), path) == 0 ? message.substr(path.size()) : message;
}

const std::string kItem = "[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n";

TEST(PlanKeys, MisspeltKeysAreRefusedAtTheirLine) {
    struct Row {
        std::string text;
        bool allow;
        std::string outcome;
    } rows[] = {
        {kItem + "[item.params]\ntype = \"acc\"\n\nz_min_limt = 9.3\n", false,
         ":7:1: unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)"},
        {kItem + "[item.params]\nz_min_limt = 9.3\n", true, "accepted"},
        {"allow_unknown_params = true\n" + kItem + "[item.params]\nz_min_limt = 9.3\n", false, "accepted"},
        {kItem + "allow_unknown_params = true\n[item.params]\nvendor_gain = 2\n", false, "accepted"},
        {kItem + "allow_unknown_params = \"yes\"\n", false, ":4:24: expected true or false, found a string"},
        // A default reaches every item: it is known when any sub-command reads it.
        {"[defaults]\nmodule = \"line\"\ndelay = 20\n[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\n", false,
         "accepted"},
        {"[defaults]\ndealy = 20\n" + kItem, false,
         ":2:1: unknown parameter 'dealy' in [defaults] (did you mean 'delay'?)"},
        {"[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = 1\n[item.params]\nmin_limit = 1\n", false,
         ":6:1: unknown parameter 'min_limit' for kiv (it reads type, module, delay, data_type, test_type)"},
        {kItem + "[item.limits]\nmin_rate_hz = 1\n", false, ":4:1: limits apply only to \"kiv\" items"},
        // A key of the item table itself, misspelt, and one that belongs in its parameters.
        {kItem + "timout = 3\n", false, ":4:1: unknown key 'timout' in item (did you mean 'timeout'?)"},
        {kItem + "expected = \"fail\"\n", false, ":4:1: unknown key 'expected' in item (did you mean 'expect'?)"},
        {kItem + "type = \"acc\"\n", false, ":4:1: unknown key 'type' in item"},
        {kItem + "[item.params]\ntype = \"acc\"\n[[item]]\nname = \"acc\"\nsubcmd = \"kiv\"\nseconds = 1\n", false,
         ":6:1: a second item named 'acc' (the first is at line 1); item names are unique within a plan"},
    };
    for (const Row &row : rows) EXPECT_EQ(refusal(row.text, row.allow), row.outcome) << row.text;
}

// What a plan cannot mean is refused at its key: a stream limit on an axis the sensor has not,
// and a board test given one limit of a pair (the module reads the other as 0), unless the
// item says it means that; --allow-unknown-params is no such say, as the keys are known.
TEST(PlanKeys, LimitsThatCannotMeanWhatTheySayAreRefused) {
    const std::string stream = "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = 1\n";
    const std::string acc = kItem + "[item.params]\ntype = \"acc\"\nx_min_limit = -1\nx_max_limit = 1\n";
    struct Row {
        std::string text;
        bool allow;
        std::string outcome;
    } rows[] = {
        {stream + "[item.params]\ntype = \"lig\"\n[item.limits.z]\nmean = [1, 2]\n", false,
         ":7:1: limits of axis z: a stream of Lux has no axis z, only value (it would fail as z not measured)"},
        {stream + "[item.params]\ntype = \"acc\"\n[item.limits.value]\nsd = [0, 1]\n", false,
         ":7:1: limits of axis value: a stream of Acc has no axis value, only x, y, z (it would fail as value not "
         "measured)"},
        {stream + "[item.params]\ntype = \"lig\"\n[item.limits.value]\nmean = [1, 2]\n", false, "accepted"},
        {stream + "allow_unknown_params = true\n[item.params]\ntype = \"vendor\"\n[item.limits.z]\nmean = [1, 2]\n",
         false, "accepted"},  // a type kivhost does not know: its axes are not known either
        {acc + "z_min_limit = 3\n", false,
         ":8:1: z_min_limit is given without z_max_limit, which the module then reads as 0 (the window [3, 0]); "
         "give both, or missing_limit_is_zero = true in the item if that is meant"},
        {acc + "y_max_limit = 0.5\n", true, ":8:1: y_max_limit is given without y_min_limit, which the module then "
                                            "reads as 0 (the window [0, 0.5]); give both, or missing_limit_is_zero = "
                                            "true in the item if that is meant"},
        {"[defaults]\nmax_limit = 2000\n" + kItem + "[item.params]\ntype = \"lig\"\n", false,
         ":2:1: max_limit is given without min_limit, which the module then reads as 0 (the window [0, 2000]); give "
         "both, or missing_limit_is_zero = true in the item if that is meant"},
        {kItem + "missing_limit_is_zero = true\n[item.params]\ntype = \"acc\"\nz_min_limit = 3\n", false, "accepted"},
        {acc, false, "accepted"},  // a pair left out whole: x alone judged, y and z read [0, 0] as shown
        {kItem + "missing_limit_is_zero = 1\n", false, ":4:25: expected true or false, found an integer"},
    };
    for (const Row &row : rows) EXPECT_EQ(refusal(row.text, row.allow), row.outcome) << row.text;
}

TEST(PlanKeys, StationLineAndStreamLimits) {
    TestPlan plan = load_test_plan(plan_file("station = \"ST-1\"\nline = \"L7\"\n[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\n"
                                             "seconds = 1\n[item.limits]\nmax_gap_ms = 40\n[item.limits.z]\nmean = [9.7, 9.9]\n"));
    ::unlink(plan.path.c_str());
    EXPECT_EQ(plan.station, "ST-1");
    EXPECT_EQ(plan.line, "L7");
    ASSERT_EQ(plan.items.size(), 1u);
    EXPECT_EQ(plan.items[0].limits.max_gap_ms, 40);
    EXPECT_EQ(plan.items[0].limits.mean.at("z"), Range(9.7, 9.9));
}

}  // namespace
}  // namespace kivhost
