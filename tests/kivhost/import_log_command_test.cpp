// kivhost import-log: a station's log taken back to the bench.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kivhost_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A station's log taken back to the bench: the phone plan on a faulty phone with --log-file,
// imported, and its board tests run again on the rebuilt phone give, item by item, the same
// statuses and the same readings.
class KivhostImportLog : public KivhostFiles {};

TEST_F(KivhostImportLog, FaultyPhoneRebuiltFromItsLogFailsTheSameWay) {
    for (const char *profile : {"accel-offset.toml", "dead-gyroscope.toml"}) {
        SCOPED_TRACE(profile);
        std::string log = dir_ + "/station.log", line = dir_ + "/line.json", bench = dir_ + "/bench.json";
        std::string out = dir_ + "/bench";
        Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--device", kSource + "/profiles/" + profile,
                                 "--log-file", log, "--report", line, "-q"});
        ASSERT_EQ(o.exit_code, 1) << o.err;
        // A factory host puts its own prefix before each line; only the module's texts count.
        ASSERT_EQ(std::system(("sed -i 's/^/12-23 05:55:01.123  4242  4243 I kivhost: /' '" + log + "'").c_str()), 0);
        o = run_kivhost({"import-log", log, "-o", out});
        ASSERT_EQ(o.exit_code, 0) << o.err;
        EXPECT_TRUE(contains(o.out, "14 sensors")) << o.out;
        o = run_kivhost({"plan", out + "/board-tests.toml", "--device", out + "/phone.toml", "--report", bench, "-q"});
        EXPECT_EQ(o.exit_code, 1) << o.err;

        std::vector<nlohmann::json> on_line;
        nlohmann::json line_report = read_json(line);
        for (const nlohmann::json &item : line_report["items"])
            if (item["subcmd"] == "pcba") on_line.push_back(item);
        nlohmann::json again = read_json(bench)["items"];
        ASSERT_EQ(again.size(), on_line.size());
        int failed = 0;
        for (size_t i = 0; i < on_line.size(); ++i) {
            SCOPED_TRACE(on_line[i]["name"].get<std::string>());
            EXPECT_EQ(again[i]["status"], on_line[i]["status"]);
            for (auto &[key, value] : again[i]["params"].items())
                EXPECT_EQ(value, on_line[i]["params"][key]) << key;
            auto texts = [](const nlohmann::json &item, const std::string &part) {
                std::vector<std::string> out;
                for (const nlohmann::json &r : item["results"]) out.push_back(r["text"]);
                for (const nlohmann::json &l : item["log"]) {
                    std::string text = l["text"];
                    if (contains(text, part)) out.push_back(text);
                }
                return out;
            };
            EXPECT_EQ(texts(again[i], "limitation for sensor("), texts(on_line[i], "limitation for sensor("));
            failed += on_line[i]["status"] != 0;
        }
        EXPECT_GE(failed, 2);  // the faulty sensor's and the hall sensor's
    }
}

TEST_F(KivhostImportLog, LogWithoutTheModulesLinesIsRefused) {
    std::string log = write("other.log", "12-23 05:55:01 I wifi: connected\n");
    Outcome o = run_kivhost({"import-log", log, "-o", dir_ + "/out"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "kivhost: " + log + ": no sensor of the module found in the log\n");
    std::string one = write("one.log", "from sensor(Acc) received data: x=1.00000, y=2.00000, z=3.00000\n");
    o = run_kivhost({"import-log", one, "-o", one});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "kivhost: cannot write into '" + one + "': Not a directory\n");
    o = run_kivhost({"run", "pcba", "type=acc", "--log-file", "/dev/full"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "kivhost: cannot write log file '/dev/full': not a regular file\n");
}

// Two sensors whose names differ only in case: each replays its own readings on the bench, the
// accelerometer its three axes, the other its one value.
TEST_F(KivhostImportLog, SensorsWhoseNamesDifferInCaseReplayTheirOwnReadings) {
    std::string log = write("station.log",
                            "from sensor(ACC) received data: value=7.00000\n"
                            "from sensor(Acc) received data: x=0.10000, y=0.20000, z=9.70000\n");
    std::string out = dir_ + "/bench";
    Outcome o = run_kivhost({"import-log", log, "-o", out});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    o = run_kivhost({"run", "pcba", "type=acc", "x_min_limit=0", "x_max_limit=1", "y_min_limit=0", "y_max_limit=1",
                     "z_min_limit=9", "z_max_limit=10", "--device", out + "/phone.toml", "-q"});
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    EXPECT_TRUE(contains(o.out, "result pcba: Acc: x = 0.10000, y = 0.20000, z = 9.70000")) << o.out;
    std::ifstream first(out + "/acc.csv"), second(out + "/acc-2.csv");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "value\n7\n");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "x,y,z\n0.1,0.2,9.7\n");
}

// A station's log of several units: each unit's lines are framed by its serial, and import-log
// makes one phone and plan per unit, or the one --serial picks, whose plan gives that unit's
// statuses again. Two units from a station, a third (a faulty phone) from a plan run, in one log.
TEST_F(KivhostImportLog, StationLogOfThreeUnitsGivesAPhoneEach) {
    std::string plan = kSource + "/plans/station.toml", log = dir_ + "/station.log";
    Outcome o = run_shell("printf 'SN-1\\nSN-2\\n\\n' | '" + kKivhost + "' station '" + plan +
                          "' -q --no-db --log-file '" + dir_ + "/a.log' >/dev/null && '" + kKivhost + "' plan '" + plan +
                          "' -q --no-db --serial SN-3 --device '" + kSource + "/profiles/accel-offset.toml' --log-file '" +
                          dir_ + "/b.log' --report '" + dir_ + "/line.json' >/dev/null; cat '" + dir_ + "/a.log' '" +
                          dir_ + "/b.log' > '" + log + "'");
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char *frame : {"[kivhost] unit start: SN-1\n", "[kivhost] unit end: SN-1\n", "[kivhost] unit start: SN-3\n"})
        EXPECT_TRUE(contains(text, frame)) << frame;

    o = run_kivhost({"import-log", log, "-o", dir_ + "/bench"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    for (const char *unit : {"SN-1", "SN-2", "SN-3"}) {
        EXPECT_TRUE(contains(o.out, std::string(unit) + ": 14 sensors (")) << o.out;
        Outcome listed = run_kivhost({"sensors", "--device", dir_ + "/bench/" + unit + "/phone.toml"});
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        EXPECT_TRUE(contains(listed.out, "\n14  ")) << unit << listed.out;
        EXPECT_FALSE(contains(listed.out, "\n15  ")) << unit << listed.out;
    }

    o = run_kivhost({"import-log", log, "-o", dir_ + "/one", "--serial", "SN-3"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    o = run_kivhost({"plan", dir_ + "/one/board-tests.toml", "--device", dir_ + "/one/phone.toml", "-q", "--report",
                     dir_ + "/bench.json"});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    nlohmann::json on_line = read_json(dir_ + "/line.json")["items"], again = read_json(dir_ + "/bench.json")["items"];
    ASSERT_EQ(again.size(), on_line.size());
    for (size_t i = 0; i < on_line.size(); ++i) {
        EXPECT_EQ(again[i]["status"], on_line[i]["status"]) << on_line[i]["name"];
        ASSERT_EQ(again[i]["results"].size(), 1u);
        EXPECT_EQ(again[i]["results"][0]["text"], on_line[i]["results"][0]["text"]) << on_line[i]["name"];
    }
    EXPECT_EQ(on_line[0]["status"], -1);

    // A serial the log does not hold, and --serial on a log that frames no unit, are bad input.
    o = run_kivhost({"import-log", log, "-o", dir_ + "/none", "--serial", "SN-9"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_TRUE(contains(o.err, "no unit 'SN-9' in the log (SN-1, SN-2, SN-3)")) << o.err;
    std::string bare = dir_ + "/bare.log";
    ASSERT_EQ(run_kivhost({"run", "pcba", "type=acc", "--log-file", bare}).exit_code, 1);
    o = run_kivhost({"import-log", bare, "-o", dir_ + "/none", "--serial", "SN-1"});
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_TRUE(contains(o.err, "no unit is framed in the log")) << o.err;
}

}  // namespace
