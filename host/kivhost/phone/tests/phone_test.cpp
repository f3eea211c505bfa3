// Device profiles against the phone room alone: replay files and numbers out of range refused
// with where.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "phone/device_profile.h"
#include "refusal.h"
#include "temp_files.h"

namespace kivhost {
namespace {

class InputFiles : public TempFiles {
  protected:
    // The message of the InputError that reading a profile with this replay file gives.
    std::string replay_error(const std::string &samples) {
        write("s.csv", samples);
        std::string profile = write("p.toml", "[[sensor]]\nname = \"A\"\ntype = 1\n"
                                              "signal = { kind = \"replay\", file = \"s.csv\" }\n");
        return refusal_of([&] { load_device_profile(profile); }, dir_);
    }
};


TEST_F(InputFiles, ReplayFileErrorsNameTheLine) {
    struct Case {
        std::string samples, error;
    };
    const Case cases[] = {
        {"x,y,z\n1,2,3\n", "accepted"},
        {"# recorded\n\n1\n", "accepted"},
        {"nan,inf,-inf\n", "accepted"},
        {"1e39,0,0\n", "s.csv:1: expected one to three numbers separated by commas: 1e39 is beyond the range of a float"},
        {"1,2,\n", "s.csv:1: expected one to three numbers separated by commas: an empty field"},
        {"1,2\n3," + std::string(1, '\0') + "\n", "s.csv:2: a NUL byte in the line"},
        {"x\ny\n", "s.csv:2: expected one to three numbers separated by commas: 'y' is not a number"},
        {"1,2,3,4\n", "s.csv:1: more than three numbers"},
        {"x,y,z\n", "s.csv: no samples"},
        // A recorded stream: the time column is checked, then set aside.
        {"t,x,y,z\n0,1,2,3\n0.01,1,2,3\n0.01,1,2,3\n", "accepted"},
        {"t,value\n0.1,1\n0.05,1\n", "s.csv:3: the time 0.05 is before the line above"},
        {"t,x\nnan,1\n", "s.csv:2: the time 'nan' is not a finite number of seconds"},
        {"t,x\n1e400,1\n", "s.csv:2: the time '1e400' is not a finite number of seconds"},
        {"t,x\n0\n", "s.csv:2: a time and no value"},
        {"t,x,y,z\n0,1,2,3,4\n", "s.csv:2: more than three numbers"},
        // A spreadsheet's byte order mark: the header stays a header, the time column a time.
        {"\xEF\xBB\xBFt,value\n0,5\n0.1,6\n", "accepted"},
        {"\xEF\xBB\xBFt,value\n0,5\n0.1\n", "s.csv:3: a time and no value"},
        {"\xEF\xBB\xBFx,y,z\n1,2,3\n", "accepted"},
    };
    for (const Case &c : cases) EXPECT_EQ(replay_error(c.samples), c.error) << c.samples;
}

// CSV from a spreadsheet starts with a byte order mark: the light sensor still replays lux at
// the recorded times, not its times as lux.
TEST_F(InputFiles, ByteOrderMarkIsNoPartOfTheHeader) {
    write("s.csv", "\xEF\xBB\xBFt,value\n0,320\n0.5,330\n");
    DeviceProfile profile = load_device_profile(
        write("p.toml", "[[sensor]]\nname = \"L\"\ntype = 5\nsignal = { kind = \"replay\", file = \"s.csv\" }\n"));
    const sim::Signal &signal = profile.sensors.at(0).signal;
    ASSERT_EQ(signal.samples.size(), 2u);
    EXPECT_EQ(signal.samples[0][0], 320.0f);
    EXPECT_EQ(signal.samples[1][0], 330.0f);
    EXPECT_EQ(signal.times_ns, (std::vector<int64_t>{0, 500000000}));
}

TEST_F(InputFiles, ProfileNumbersOutOfRangeAreRefused) {
    struct Case {
        std::string toml, error;
    };
    const Case cases[] = {
        {"[faults]\nlist_count = 2147483647\n", "p.toml:2:14: integer 2147483647 is outside -4095 to 4096"},
        {"[faults]\npoll_fail_result = 5\n", "p.toml:2:20: integer 5 is outside -4095 to 0"},
        {"[calibration.outcome]\n99999999999 = 0\n", "p.toml:2:15: sensor type 99999999999 does not fit in 32 bits"},
        {"[[sensor]]\nname = \"a\"\ntype = 1\nrange = 1e39\n", "p.toml:4:9: the number is beyond the range of a float"},
        {"[[sensor]]\nname = \"a\"\ntype = 1\nrange = nan\n", "p.toml:4:9: the number must be a finite number"},
        {"[[sensor]]\nname = \"a\"\ntype = 1\nsignal = { noise = inf }\n", "p.toml:4:20: the number must be a finite number"},
    };
    for (const Case &c : cases) {
        std::string path = write("p.toml", c.toml);
        EXPECT_EQ(refusal_of([&] { load_device_profile(path); }, dir_), c.error) << c.toml;
    }
}

// A run killed between writing its temporary file and renaming it leaves ".report.json.XXXXXX":
// the next whole write of the same report removes it, and nothing else.

}  // namespace
}  // namespace kivhost
