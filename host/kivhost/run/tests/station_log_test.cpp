// The station log through its own interface: the lines it writes, the writer that wakes on a
// timer or a full enough buffer rather than on every line, and lines it has no room for,
// counted and said so.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "run/station_log.h"
#include "temp_files.h"

namespace {

using kivhost::LogFile;

class StationLog : public TempFiles {
  protected:
    std::string text(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(StationLog, OneLinePerCallWithoutTheTrailingBlanks) {
    std::string path = dir_ + "/station.log";
    LogFile log(path);
    log.add(3, "module_run", "module run start \n");
    log.add(-12, "print_event", "two\nlines\r\n");
    log.add(5, "", "");
    EXPECT_EQ(log.close(), "");
    EXPECT_EQ(text(path), "[3] module_run: module run start\n[-12] print_event: two lines\n[5] : \n");
}

// A fast stream's lines, faster than any module logs: written in a few large writes, not one
// per line, and every line either in the file or counted as lost.
TEST_F(StationLog, ManyLinesTakeFewWrites) {
    std::string path = dir_ + "/station.log";
    LogFile log(path);
    const int kLines = 200000;
    const std::string expected = "[3] print_event: VORN SENSOR: from sensor(Mag) received data: x=20.00000";
    for (int i = 0; i < kLines; ++i) log.add(3, "print_event", "VORN SENSOR: from sensor(Mag) received data: x=20.00000");
    EXPECT_EQ(log.close(), "");
    LogFile::Activity a = log.activity();
    EXPECT_LT(a.writes, 200u) << "a write per line or so";
    std::ifstream in(path);
    std::string line;
    uint64_t lines = 0, said = 0;
    while (std::getline(in, line)) {
        if (line[0] == '(') said += std::stoull(line.substr(1));
        else lines += line == expected;
    }
    EXPECT_EQ(said, a.lost);
    EXPECT_EQ(lines + a.lost, static_cast<uint64_t>(kLines));
    EXPECT_EQ(a.bytes, std::ifstream(path, std::ios::ate).tellg());
}

// A line longer than a buffer can never be queued: it is counted, and the file says how many
// lines are missing where they are missing.
TEST_F(StationLog, LinesWithoutRoomAreCountedAndSaidSo) {
    std::string path = dir_ + "/station.log";
    LogFile log(path);
    const std::string huge(9u << 20, 'x');
    log.add(3, "s", "before");
    log.add(3, "s", huge);
    log.add(3, "s", huge);
    log.add(3, "s", "after");
    EXPECT_EQ(log.close(), "");
    EXPECT_EQ(log.activity().lost, 2u);
    EXPECT_EQ(text(path), "[3] s: before\n(2 log lines lost: the disk did not keep up)\n[3] s: after\n");
}

}  // namespace
