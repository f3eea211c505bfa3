// kivhost limits --from-passing --write-plan: limits proposed from a line's history and written
// into a plan that the same phones then pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kivhost_process.h"

#include <cfloat>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

class KivhostLimits : public KivhostFiles {
  protected:
    // A pressure sensor reading `value` ± `noise`.
    std::string barometer(const std::string &name, double value, double noise) {
        return write(name, "[[sensor]]\nname = \"Baro\"\ntype = \"pressure\"\nsignal = { value = " +
                               std::to_string(value) + ", noise = " + std::to_string(noise) + " }\n");
    }
    std::string plan(const std::string &name) {
        return write(name + ".toml", "name = \"" + name + "\"\n[[item]]\nname = \"baro board\"\nsubcmd = \"pcba\"\n"
                                     "[item.params]\ntype = \"bar\"\nmin_limit = 1000\nmax_limit = 1020\n");
    }
    // `runs` phones (seeds from `first_seed`) through the plan into the database.
    void history(const std::string &plan_file, const std::string &profile, int runs, int first_seed = 1) {
        for (int seed = first_seed; seed < first_seed + runs; ++seed) {
            Outcome o = run_kivhost({"plan", plan_file, "--device", profile, "--db", db(), "-q", "--seed",
                                     std::to_string(seed), "--serial", "S" + std::to_string(seed)});
            ASSERT_NE(o.exit_code, 2) << o.err;
        }
    }
    std::string read(const std::string &path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string db() const { return dir_ + "/history.sqlite"; }
};

// A barometer at 1013.299 ± 0.0004: limits written at six significant digits were
// [1013.3, 1013.3], which every good phone fails. Written outward, new phones pass; failing runs
// far outside move nothing, for the proposal is of the passing ones.
TEST_F(KivhostLimits, WrittenLimitsHoldTheProposalAndNewGoodPhonesPassThem) {
    std::string baro = plan("baro"), good = barometer("good.toml", 1013.299, 0.0004);
    history(baro, good, 30);
    Outcome before = run_kivhost({"limits", "--from-passing", "--db", db(), "--json"});
    ASSERT_EQ(before.exit_code, 0) << before.err;
    history(baro, barometer("far.toml", 1019.9, 0.5), 3, 100);   // pass, far from the rest
    history(baro, barometer("bad.toml", 1100.0, 0.5), 10, 200);  // fail, far outside
    Outcome o = run_kivhost({"limits", "--from-passing", "--db", db(), "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    nlohmann::json m = nlohmann::json::parse(o.out)["measurements"][0];
    EXPECT_EQ(m["count"], 33) << "only the passing items' values";
    EXPECT_GT(m["high"].get<double>(), nlohmann::json::parse(before.out)["measurements"][0]["high"].get<double>());
    EXPECT_LT(m["high"].get<double>(), 1100.0);

    // The history of the good phones alone, written and run.
    std::string only_good = dir_ + "/good.sqlite", proposed = dir_ + "/proposed.toml";
    ASSERT_EQ(std::rename(db().c_str(), only_good.c_str()), 0);
    history(baro, good, 30);
    o = run_kivhost({"limits", "--from-passing", "--db", db(), "--json", "--write-plan", proposed});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    m = nlohmann::json::parse(o.out)["measurements"][0];
    std::string text = read(proposed);
    auto written = [&](const std::string &key) {
        size_t at = text.find("\n" + key + " = ");
        return at == std::string::npos ? std::nan("") : std::strtod(text.c_str() + at + key.size() + 4, nullptr);
    };
    double low = written("min_limit"), high = written("max_limit");
    // Outward at the float the module compares.
    EXPECT_LE(static_cast<float>(low), static_cast<float>(m["low"].get<double>())) << text;
    EXPECT_GE(static_cast<float>(high), static_cast<float>(m["high"].get<double>())) << text;
    EXPECT_LT(low, high) << text;
    EXPECT_NEAR(low, m["low"].get<double>(), 1e-4) << text;  // the proposal, not the old limits
    EXPECT_NEAR(high, m["high"].get<double>(), 1e-4) << text;
    EXPECT_FALSE(contains(text, "# value: proposed")) << text;  // 30 values with a spread
    for (int seed = 500; seed < 520; ++seed) {
        Outcome phone = run_kivhost({"plan", proposed, "--device", good, "--no-db", "-q", "--seed", std::to_string(seed)});
        EXPECT_EQ(phone.exit_code, 0) << "seed " << seed << "\n" << text << phone.out;
    }
}

// A proposal from few values or none of spread is marked on screen and in the plan; a window of
// zero width is written only when forced, else the measurement keeps its limits.
TEST_F(KivhostLimits, WeakProposalsAreMarkedAndZeroWidthNeedsForce) {
    history(plan("few"), barometer("good.toml", 1013.299, 0.0004), 12);
    std::string proposed = dir_ + "/few.toml";
    Outcome o = run_kivhost({"limits", "--from-passing", "--db", db(), "--write-plan", proposed});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "note: 1 of 1 proposals come from fewer than 30 values (the fewest: 12)\n")) << o.out;
    EXPECT_TRUE(contains(read(proposed), "# value: proposed from 12 values, fewer than 30\n")) << read(proposed);

    std::string still = dir_ + "/still.sqlite";
    ASSERT_EQ(std::rename(db().c_str(), still.c_str()), 0);
    history(plan("still"), barometer("flat.toml", 1013.25, 0), 30);
    std::string zero = dir_ + "/zero.toml";
    o = run_kivhost({"limits", "--from-passing", "--db", db(), "--write-plan", zero});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "note: still: baro board: value has a spread of 0: its limits are kept (--force "
                                "writes the window of zero width)\n")) << o.out;
    EXPECT_TRUE(contains(o.err, "1 measurements keep their limits")) << o.err;
    std::string kept = read(zero);
    EXPECT_TRUE(contains(kept, "max_limit = 1020\nmin_limit = 1000\n")) << kept;
    EXPECT_TRUE(contains(kept, "# value: keeps its limits: the proposal is a window of zero width")) << kept;
    o = run_kivhost({"limits", "--from-passing", "--db", db(), "--write-plan", zero, "--force"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "note: still: baro board: value has a spread of 0\n")) << o.out;
    EXPECT_TRUE(contains(read(zero), "max_limit = 1013.25\nmin_limit = 1013.25")) << read(zero);
}

// The written plan replaces the one that ran: every item (calibration and stream too, with
// their keys), the stream's proposals in its [item.limits], the largest gap and an sd by their
// high side only, and allow_unknown_params kept where the plan had it. Without the plan file,
// the board tests the database keeps, still loadable.
TEST_F(KivhostLimits, WrittenPlanHoldsEveryItemAndRunsAgain) {
    std::string line = write("line.toml", R"(name = "line"
[defaults]
delay = 20
module = "kivhost"
[[item]]
name = "acc board"
subcmd = "pcba"
allow_unknown_params = true
[item.params]
type = "acc"
vendor_gain = 2
x_min_limit = -0.5
x_max_limit = 0.5
y_min_limit = -0.5
y_max_limit = 0.5
z_min_limit = 9.3
z_max_limit = 10.3
[[item]]
name = "acc calibration"
subcmd = "calibration"
[item.params]
type = "acc"
[[item]]
name = "acc stream"
subcmd = "kiv"
seconds = 0.3
record = "acc.csv"
timeout = 12
[item.limits]
max_gap_ms = 200
[item.limits.x]
sd = [0.001, 0.5]
[item.params]
type = "acc"
)");
    for (int seed = 1; seed <= 3; ++seed) {
        Outcome o = run_kivhost({"plan", line, "--db", db(), "-q", "--seed", std::to_string(seed), "--serial",
                                 "S" + std::to_string(seed)});
        ASSERT_EQ(o.exit_code, 0) << o.err << o.out;
    }
    std::string proposed = dir_ + "/proposed.toml";
    Outcome o = run_kivhost({"limits", "--from-passing", "--db", db(), "--write-plan", proposed});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.err, "wrote " + proposed + ": 3 items (1 board tests, 1 streams) of plan 'line'")) << o.err;
    EXPECT_TRUE(std::regex_search(o.out, std::regex("line: acc stream: largest_gap \\(ms\\) +3 +[0-9.]+ +[0-9.e-]+ +- ")))
        << o.out;
    std::string text = read(proposed);
    for (const char *part : {"name = \"acc calibration\"\nsubcmd = \"calibration\"\n", "seconds = 0.3\n",
                             "record = \"acc.csv\"\n", "timeout = 12.0\n", "allow_unknown_params = true\n",
                             "vendor_gain = 2\n", "[item.limits]\nmax_gap_ms = ", "[defaults]\ndelay = 20\nmodule = \"kivhost\"\n", "min_rate_hz = ",
                             "[item.limits.x]\nsd = [0.0, "})
        EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
    EXPECT_FALSE(contains(text, "max_gap_ms = 200")) << text;  // the proposal, not the old limit

    std::string report = dir_ + "/again.json";
    o = run_kivhost({"plan", proposed, "--no-db", "-q", "--seed", "9", "--report", report});
    EXPECT_NE(o.exit_code, 2) << o.err << text;
    nlohmann::json items = read_json(report)["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["outcome"], "PASS") << o.out;
    EXPECT_EQ(items[1]["outcome"], "PASS") << o.out;
    EXPECT_TRUE(items[2]["outcome"] == "PASS" || items[2]["outcome"] == "FAIL") << o.out;  // a loaded machine's timing

    // The plan file gone: the board tests alone, their raw key still passed on raw.
    ASSERT_EQ(std::remove(line.c_str()), 0);
    o = run_kivhost({"limits", "--from-passing", "--db", db(), "--write-plan", proposed});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.err, "the plan written holds only the board tests the database keeps")) << o.err;
    text = read(proposed);
    EXPECT_TRUE(contains(text, "allow_unknown_params = true\n")) << text;
    EXPECT_FALSE(contains(text, "calibration")) << text;
    o = run_kivhost({"plan", proposed, "--no-db", "-q", "--seed", "9"});
    EXPECT_EQ(o.exit_code, 0) << o.err << text;
}

}  // namespace
