// kivhost run --record and plan items' records: recorded streams and their replays.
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

// Recorded streams and their replays.
class KivhostRecord : public KivhostFiles {
  protected:
    struct Recorded {
        std::vector<std::string> values;  // each line without its time
        double last_time = 0;
    };
    Recorded read_record(const std::string &path) {
        std::ifstream in(path);
        std::string line;
        Recorded r;
        std::getline(in, line);
        EXPECT_EQ(line, "t,x,y,z") << path;
        while (std::getline(in, line)) {
            size_t comma = line.find(',');
            r.last_time = std::atof(line.substr(0, comma).c_str());
            r.values.push_back(line.substr(comma + 1));
        }
        return r;
    }
    double rate(const Recorded &r) { return static_cast<double>(r.values.size() - 1) / r.last_time; }
    // A stream of the profile's accelerometer, recorded into `path` and read back; `out` gets
    // what kivhost printed.
    Recorded record_stream(const std::string &profile, const std::string &delay, const std::string &seconds,
                           const std::string &path, std::string &out, const std::vector<std::string> &more = {}) {
        Outcome o = run_kivhost(with({"run", "kiv", "type=acc", "delay=" + delay, "--seconds", seconds, "-q",
                                      "--device", profile, "--record", path},
                                     more));
        EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
        out = o.out;
        return read_record(path);
    }
};

// A stream recorded and replayed gives the same values in the same order, at the same rate.
TEST_F(KivhostRecord, RecordedStreamReplaysWithTheSameValues) {
    std::string ramp = write("ramp.toml", one_accelerometer(
                                              "{ kind = \"ramp\", start = [0.001, -2, 9], step = [0.001, 0.5, 0] }"));
    std::string first = dir_ + "/first.csv", second = dir_ + "/second.csv", out;
    Recorded a = record_stream(ramp, "5", "1", first, out);
    ASSERT_GT(a.values.size(), 100u);
    EXPECT_TRUE(contains(out, "record: " + std::to_string(a.values.size()) + " readings in " + first + "\n"))
        << out;
    EXPECT_TRUE(contains(out, "stream of Acc: " + std::to_string(a.values.size()) + " readings")) << out;

    std::string replay = write("replay.toml", one_accelerometer("{ kind = \"replay\", file = \"first.csv\" }"));
    Recorded b = record_stream(replay, "5", "1", second, out);
    size_t n = std::min(a.values.size(), b.values.size());
    EXPECT_GT(n, a.values.size() * 8 / 10);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(b.values[i], a.values[i]) << "reading " << i + 1;
    EXPECT_NEAR(rate(b), rate(a), rate(a) * 0.15);
}

TEST_F(KivhostRecord, PlanItemRecordsBesideThePlanAndCtrlCKeepsAWholeRecord) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"acc\"\nsubcmd = \"kiv\"\nseconds = 0.5\n"
                                          "record = \"acc.csv\"\nparams = { type = \"acc\", delay = 10 }\n");
    std::string report = dir_ + "/r.json";
    Outcome o = run_kivhost({"plan", plan, "--report", report, "-q"});
    ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
    size_t readings = read_json(report)["items"][0]["stream"]["readings"].get<size_t>();
    EXPECT_EQ(read_record(dir_ + "/acc.csv").values.size(), readings);

    // A stream ended by Ctrl-C: the record holds every reading up to the stop, under its name.
    std::string record = dir_ + "/ctrl-c.csv";
    o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--record", record}, 15,
                    [](const std::string &out) { return contains(out, "reading 5:"); });
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_GE(read_record(record).values.size(), 5u);
    EXPECT_TRUE(contains(o.out, "record: " + std::to_string(read_record(record).values.size()) + " readings")) << o.out;
    EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
        << "a temporary file was left behind";
}

// A second Ctrl-C ends kivhost at once, while the record of a fast stream is still being
// written or renamed: no temporary file is left, and a record there is whole line by line.
TEST_F(KivhostRecord, SecondCtrlCLeavesNoTemporaryFileNorHalfARecord) {
    for (double spacing : {0.5, 0.01}) {
        std::string record = dir_ + "/X.csv";
        auto start = Clock::now();
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=0", "--record", record, "--seconds", "30"}, 30,
                                [start](const std::string &out) {
                                    return contains(out, "reading 5:") && Clock::now() - start > std::chrono::seconds(3);
                                },
                                {SIGINT, SIGINT}, spacing);
        EXPECT_GT(o.exit_code, 0) << spacing;
        std::ifstream in(record, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty()) {
            EXPECT_EQ(text.rfind("t,x,y,z\n", 0), 0u);
            EXPECT_EQ(text.back(), '\n') << "the last line is cut";
            std::istringstream lines(text.substr(text.find('\n') + 1));
            std::string line;
            size_t n = 0;
            while (std::getline(lines, line)) {
                double t, x, y, z;
                char rest;
                ++n;
                ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf%c", &t, &x, &y, &z, &rest), 4)
                    << "line " << n + 1 << ": " << line;
            }
        }
        EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
            << "a temporary file was left behind after Ctrl-C twice, " << spacing << " s apart";
        std::remove(record.c_str());
    }
}

TEST_F(KivhostRecord, RecordThatCannotBeWrittenIsRefusedOrExits3) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    };
    std::string plan = write("plan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\nrecord = \"a.csv\"\n");
    const Case cases[] = {
        {{"run", "pcba", "type=acc", "--record", dir_ + "/a.csv"}, 2,
         "kivhost: --record applies only to \"kiv\"\n"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "/dev/full"}, 2,
         "kivhost: cannot write record '/dev/full': not a regular file\n"},
        {{"plan", plan}, 2, "kivhost: " + plan + ":4:10: record applies only to \"kiv\" items\n"},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost(c.args);
        EXPECT_EQ(o.exit_code, c.exit_code) << c.args[1];
        EXPECT_EQ(o.err, c.err);
    }
}

// A disk that fills while a stream is recorded (a file-size limit stands in for it): the item is
// an ERROR of kivhost's own, naming the record, the other items still run, the reports are whole.
TEST_F(KivhostRecord, RecordThatFillsTheDiskIsAnErrorOfTheItem) {
    std::string plan = write("plan.toml",
                             "[[item]]\nname = \"fast\"\nsubcmd = \"kiv\"\nseconds = 4\nrecord = \"fast.csv\"\n"
                             "params = { type = \"acc\", delay = 0 }\n"
                             "[[item]]\nname = \"board\"\nsubcmd = \"calibration\"\nparams = { type = \"acc\" }\n");
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    // kivhost ignores SIGXFSZ, so that a write past the limit fails with EFBIG as on a full
    // disk. The reports (about 0.7 MB together, whatever the stream's length) stay below the
    // limit; 4 s of readings at any rate above 8k/s do not.
    Outcome o = run_command({"/usr/bin/prlimit", "--fsize=1000000", kKivhost, "plan", plan, "--no-db", "--report", report,
                             "--junit", junit, "-q"});
    EXPECT_EQ(o.exit_code, 3) << o.out << o.err;
    std::string error = "cannot write record '" + dir_ + "/fast.csv': File too large";
    EXPECT_TRUE(contains(o.err, "kivhost: " + error + "\n")) << o.err;
    EXPECT_TRUE(contains(o.out, "[" + error + "]")) << o.out;
    EXPECT_TRUE(contains(o.out, "2 items: 1 passed, 0 failed, 1 error, 0 not run")) << o.out;
    nlohmann::json r = read_json(report);
    EXPECT_EQ(r["items"][0]["outcome"], "ERROR");
    EXPECT_EQ(r["items"][1]["outcome"], "PASS");
    std::ifstream in(junit);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contains(xml, "<error type=\"ERROR\" message=\"cannot write record &apos;" + dir_ +
                                  "/fast.csv&apos;: File too large\"")) << xml;
    EXPECT_FALSE(std::ifstream(dir_ + "/fast.csv").good()) << "a half record was left under its name";
    EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
        << "a temporary file was left behind";
}

// A file-size limit (ulimit -f) below an output's size neither kills kivhost without a word nor
// leaves a report half-written: the write fails as on a full disk, named, exit status 3.
TEST_F(KivhostRecord, FileSizeLimitIsAWriteError) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\nparams = { type = \"acc\" }\n");
    std::string before = write("r.json", "{}\n");
    struct Case {
        std::string option, path, what;
    } cases[] = {
        {"--report", before, "report"},
        {"--junit", dir_ + "/j.xml", "JUnit report"},
        {"--events", dir_ + "/e.jsonl", "--events"},
        {"--log-file", dir_ + "/s.log", "log file"},
    };
    for (const Case &c : cases) {
        Outcome o = run_command({"/usr/bin/prlimit", "--fsize=300", kKivhost, "plan", plan, "--no-db", c.option, c.path, "-q"});
        EXPECT_EQ(o.exit_code, 3) << c.option << ": " << o.err;
        EXPECT_TRUE(contains(o.err, "kivhost: cannot write " + c.what + " '" + c.path + "': File too large\n")) << o.err;
    }
    EXPECT_EQ(contents(before), "{}\n") << "the report as it was";
    EXPECT_FALSE(std::ifstream(dir_ + "/j.xml").good()) << "a half report was left under its name";
}

// A record never takes the place of another file of the run: the same file however written,
// existing or not, a link to it included.
TEST_F(KivhostRecord, RecordOverAnotherFileOfTheRunIsRefused) {
    const std::string d = dir_ + "/";
    write("r.json", "{}");
    ASSERT_EQ(symlink("r.json", (d + "link.json").c_str()), 0);
    auto item = [](const std::string &name, const std::string &record) {
        return "[[item]]\nname = \"" + name + "\"\nsubcmd = \"kiv\"\nseconds = 1\nrecord = \"" + record +
               "\"\nparams = { type = \"acc\" }\n";
    };
    std::string twice = write("twice.toml", item("a", "x.csv") + item("b", "./x.csv"));
    std::string over_report = write("over.toml", item("a", "r.json"));
    std::string over_plan = write("self.toml", item("a", "self.toml"));
    std::string fine = write("fine.toml", item("a", "a.csv"));
    std::string profile = write("p.toml", one_accelerometer("{ value = [0, 0, 9.8] }"));
    write("take.csv", "0.1,0.2,9.8\n");
    write("replay.toml", one_accelerometer("{ kind = \"replay\", file = \"take.csv\" }"));
    write("on-replay.toml", "base = \"replay.toml\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "log.txt", "--log-file", "./log.txt"},
         "--record 'log.txt' and --log-file './log.txt' name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", d + "p.toml", "--device", d + "./p.toml"},
         "--record '" + d + "p.toml' and the device profile '" + d + "./p.toml' name the same file"},
        {{"plan", twice}, twice + ":7:1: record '" + d + "./x.csv' of item 'b' and record '" + d +
                              "x.csv' of item 'a' name the same file"},
        {{"plan", over_report, "--report", d + "r.json"},
         over_report + ":1:1: record '" + d + "r.json' of item 'a' and --report '" + d + "r.json' name the same file"},
        {{"plan", over_report, "--junit", d + "link.json"},
         over_report + ":1:1: record '" + d + "r.json' of item 'a' and --junit '" + d + "link.json' name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "take.csv", "--device", d + "on-replay.toml"},
         "--record 'take.csv' and the sample file '" + d + "take.csv' of the device profile name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", "replay.toml", "--device", d + "on-replay.toml"},
         "--record 'replay.toml' and the base profile '" + d + "replay.toml' of the device profile name the same file"},
        {{"plan", over_report, "--db", d + "r.json"},
         over_report + ":1:1: record '" + d + "r.json' of item 'a' and --db '" + d + "r.json' name the same file"},
        {{"plan", fine, "--log-file", d + "sub/../a.csv"},
         fine + ":1:1: record '" + d + "a.csv' of item 'a' and --log-file '" + d + "sub/../a.csv' name the same file"},
        {{"plan", over_plan}, over_plan + ":1:1: record '" + d + "self.toml' of item 'a' and the plan '" + over_plan +
                                  "' name the same file"},
    };
    ASSERT_EQ(mkdir((d + "sub").c_str(), 0700), 0);
    for (const Case &c : cases) {
        // From the test's folder, so that relative paths land there.
        Outcome o = run_command(with({"/bin/sh", "-c", "cd '" + dir_ + "' && exec \"$0\" \"$@\"", kKivhost},
                                     with(c.args, {"-q"})));
        EXPECT_EQ(o.exit_code, 2) << c.err;
        EXPECT_EQ(o.err, "kivhost: " + c.err + "\n");
        EXPECT_EQ(o.out, "");
    }
}

// A timed replay plays what the phone delivered: a 50 Hz record replayed into a stream that
// asks for 200 Hz still gives its values in order, at 50 Hz.
TEST_F(KivhostRecord, TimedReplayKeepsTheRecordedRateWhateverTheDelay) {
    std::string ramp = write("ramp.toml", one_accelerometer("{ kind = \"ramp\", start = [1, 2, 3], step = [0.25, -1, 0] }"));
    std::string first = dir_ + "/first.csv", second = dir_ + "/second.csv", out;
    Recorded a = record_stream(ramp, "20", "2", first, out);
    ASSERT_GT(a.values.size(), 80u);

    std::string replay = write("replay.toml", one_accelerometer("{ kind = \"replay\", file = \"first.csv\" }"));
    Recorded b = record_stream(replay, "5", "2", second, out, {"--min-rate-hz", "1"});
    EXPECT_NEAR(static_cast<double>(b.values.size()), static_cast<double>(a.values.size()), 5.0);
    size_t n = std::min(a.values.size(), b.values.size());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(b.values[i], a.values[i]) << "reading " << i + 1;
    EXPECT_NEAR(rate(b), rate(a), rate(a) * 0.1);
    EXPECT_NEAR(number_after(out, "rate: "), rate(a), rate(a) * 0.1) << out;
}

// A gap in the times is a gap in the stream; one of 2^31 seconds neither hangs the stop nor
// overflows, and a replay that loops keeps its rate.
TEST_F(KivhostRecord, GapsInTheTimesAreGapsInTheStream) {
    auto timed = [](int readings, double step, double gap_after) {
        std::string text = "t,x,y,z\n";
        double t = 0;
        for (int i = 0; i < readings; ++i) {
            text += std::to_string(t) + ",0,0," + std::to_string(i) + "\n";
            t += i + 1 == readings / 2 ? gap_after : step;
        }
        return text;
    };
    write("gap.csv", timed(60, 0.02, 0.5));
    write("huge.csv", "t,x,y,z\n0,0,0,1\n0.02,0,0,2\n2147483648,0,0,3\n");
    write("loop.csv", "t,value\n0,1\n0.02,2\n0.04,3\n0.06,4\n");
    struct Case {
        std::string file;
        double largest_gap_ms;
        double rate_hz;  // 0: not judged
    };
    const Case cases[] = {{"gap.csv", 500, 0}, {"huge.csv", -1, 0}, {"loop.csv", 20, 50}};
    for (const Case &c : cases) {
        std::string profile = write("p.toml", one_accelerometer("{ kind = \"replay\", file = \"" + c.file + "\" }"));
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "delay=20", "--seconds", "1.5", "-q", "--device", profile,
                                 "--min-rate-hz", "1", "--max-gap-ms", "1000"},
                                30);
        EXPECT_LT(o.seconds, 10.0) << c.file;
        if (c.largest_gap_ms < 0) {
            // Two readings, then none: the stream fails for want of readings, on time.
            EXPECT_TRUE(contains(o.out, "stream of Acc: 2 readings")) << o.out;
            continue;
        }
        EXPECT_EQ(o.exit_code, 0) << c.file << "\n" << o.out << o.err;
        // The gaps are those kivhost sees the readings arrive with, so the largest also holds the
        // worst wake-up of a loaded machine: 28 ms on two busy cores, over 40 ms under four tests
        // at once on them. Allowed 60 ms more, the replay's gap still shows (500 ms, not 20), and a
        // loop that lost a pass (80 ms) at the wrap would show at 100 ms; one that doubled its step
        // there is its rate, 40 Hz, not 50.
        const double late_ms = 60;
        double gap = number_after(o.out, "largest gap: ");
        EXPECT_GE(gap, c.largest_gap_ms * 0.9) << c.file << "\n" << o.out;
        EXPECT_LE(gap, c.largest_gap_ms * 1.1 + late_ms) << c.file << "\n" << o.out;
        if (c.rate_hz) {
            EXPECT_NEAR(number_after(o.out, "rate: "), c.rate_hz, c.rate_hz * 0.1) << o.out;
        }
    }
}

// Times that a stream cannot have are refused with the file and the line, before the module
// is called.
TEST_F(KivhostRecord, BadTimesAreRefusedWithTheirLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"t,x,y,z\n0,1,2,3\n0.5,1,2,3\n0.25,1,2,3\n", ":4: the time 0.25 is before the line above"},
        {"t,x,y,z\n0,1,2,3\nnan,1,2,3\n", ":3: the time 'nan' is not a finite number of seconds"},
        {"t,x,y,z\n0,1,2,3\ninf,1,2,3\n", ":3: the time 'inf' is not a finite number of seconds"},
        {"t,x,y,z\n-0.5,1,2,3\n", ":2: the time -0.5 is before the stream began (below 0)"},
        {"# from the bench\nt,x,y,z\n0,1,2,3\nsoon,1,2,3\n", ":4: the time 'soon' is not a finite number of seconds"},
        {"t,x,y,z\n1e300,1,2,3\n", ":2: the time 1e300 is beyond 4294967296 seconds"},
    };
    std::string profile = write("p.toml", one_accelerometer("{ kind = \"replay\", file = \"bad.csv\" }"));
    for (const auto &[text, message] : cases) {
        write("bad.csv", text);
        Outcome o = run_kivhost({"run", "kiv", "type=acc", "--seconds", "1", "--device", profile});
        EXPECT_EQ(o.exit_code, 2) << message;
        EXPECT_EQ(o.err, "kivhost: " + dir_ + "/bad.csv" + message + "\n");
        EXPECT_EQ(o.out, "");
    }
}

}  // namespace
