// The stream recorder through its own interface: what it writes, how it marks readings the disk
// could not keep up with, and how a record that cannot be written fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/errors.h"
#include "refusal.h"
#include "run/stream_recorder.h"
#include "temp_files.h"

namespace {

using kivhost::RecordOutcome;
using kivhost::RecordWriter;

class Record : public TempFiles {
  protected:
    static kivhost::Reading reading(int count, double x, double y = 0, double z = 0) {
        kivhost::Reading r{};
        r.count = count;
        r.values[0] = x;
        r.values[1] = y;
        r.values[2] = z;
        return r;
    }
    std::string text(const std::string &path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Names in the folder other than `keep`.
    std::string others(const std::string &keep) {
        std::string names;
        std::string command = "ls -A '" + dir_ + "' | grep -vx '" + keep + "'";
        FILE *pipe = popen(command.c_str(), "r");
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) names += buffer;
        pclose(pipe);
        return names;
    }
};

TEST_F(Record, TimesCountFromTheFirstReadingAndValuesKeepFloatPrecision) {
    std::string path = dir_ + "/r.csv";
    RecordWriter &w = RecordWriter::get();
    w.begin(path);
    w.add(reading(3, 0.1f, -2.5e-7f, 9.80665f), 5'000'000'000);
    w.add(reading(3, 1e30f, -0.0, 3), 5'012'500'000);
    RecordOutcome o = w.end();
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.written, 2u);
    EXPECT_EQ(o.lost, 0u);
    EXPECT_EQ(text(path), "t,x,y,z\n0.000000,0.100000001,-2.49999999e-07,9.80665016\n"
                          "0.012500,1.00000002e+30,-0,3\n");
    EXPECT_EQ(kivhost::record_summary(o), "record: 2 readings in " + path);

    w.begin(path);  // one value a reading, and a file that is replaced whole
    w.add(reading(1, 1013.25), 7);
    EXPECT_EQ(text(path).substr(0, 7), "t,x,y,z") << "the old record stays until the new one is whole";
    w.end();
    EXPECT_EQ(text(path), "t,value\n0.000000,1013.25\n");
    EXPECT_EQ(others("r.csv"), "") << "a temporary file was left behind";
}

// A reading read from the module's text is recorded in the module's own digits, whatever the
// value's float holds; values too long for a slot are written to float precision.
TEST_F(Record, ReadingsFromTextKeepTheModulesDigits) {
    std::string path = dir_ + "/r.csv";
    RecordWriter &w = RecordWriter::get();
    w.begin(path);
    const std::string texts[] = {
        "Acc\nx = -0.04547\ny =   nan\nz = 9.80454\ncalibration result = success \n",
        "Acc\nx = 100000000000000000000.00000\ny = 340282346638528859811704183484516925440.00000\nz = 1.00000\n",
        "Acc\nx  = 1\ny = 2\nz = 3\n",  // no reading
    };
    int64_t at = 1'000'000'000;
    for (const std::string &text : texts) {
        kivhost::Reading r{};
        if (kivhost::parse_reading(text.data(), text.size(), r)) w.add(r, at += 250'000, text.data());
    }
    RecordOutcome o = w.end();
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(text(path), "t,x,y,z\n0.000000,-0.04547,nan,9.80454\n"
                          "0.000250,1e+20,3.40282347e+38,1\n");
}

// Far more readings at once than the ring holds: every one is written or counted as lost, and
// each gap is marked where it is.
TEST_F(Record, ReadingsTheDiskCannotTakeAreCountedAndMarked) {
    std::string path = dir_ + "/r.csv";
    RecordWriter &w = RecordWriter::get();
    w.begin(path);
    constexpr uint64_t kReadings = 2'000'000;
    for (uint64_t i = 0; i < kReadings; ++i) w.add(reading(1, static_cast<double>(i)), static_cast<int64_t>(i));
    RecordOutcome o = w.end();
    ASSERT_EQ(o.error, "");
    EXPECT_GT(o.lost, 0u);
    EXPECT_EQ(o.written + o.lost, kReadings);
    EXPECT_NE(kivhost::record_summary(o).find("; warning: " + std::to_string(o.lost) +
                                              " readings are missing from it (the disk did not keep up)"),
              std::string::npos);
    // The values are the readings' numbers: after each mark, the next value skips exactly the
    // readings it names.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "t,value");
    uint64_t expected = 0, marked = 0, lines = 0;
    while (std::getline(in, line)) {
        if (line[0] == '#') {
            uint64_t gap = std::strtoull(line.c_str() + 2, nullptr, 10);
            EXPECT_EQ(line, "# " + std::to_string(gap) + " readings lost here: the disk did not keep up");
            expected += gap;
            marked += gap;
            continue;
        }
        ASSERT_EQ(std::strtoull(line.substr(line.find(',') + 1).c_str(), nullptr, 10), expected) << line;
        ++expected;
        ++lines;
    }
    EXPECT_EQ(lines, o.written);
    EXPECT_EQ(marked, o.lost);
}

TEST_F(Record, RecordThatCannotBeWrittenFailsAndLeavesTheTargetAlone) {
    ASSERT_EQ(mkdir((dir_ + "/d").c_str(), 0755), 0);
    struct Case {
        std::string path, error;
    };
    const Case refused[] = {
        {"/dev/full", "cannot write record '/dev/full': not a regular file"},
        {dir_ + "/d", "cannot write record '" + dir_ + "/d': Is a directory"},
        {dir_ + "/none/r.csv", "cannot write record '" + dir_ + "/none/r.csv': No such file or directory"},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(refusal_of([&] { kivhost::check_record_path(c.path); }), c.error);
    }
    // The folder goes away under a stream: the write or the rename fails, and says so.
    std::string path = dir_ + "/d/r.csv";
    RecordWriter &w = RecordWriter::get();
    w.begin(path);
    w.add(reading(1, 1), 1);
    std::system(("rm -rf '" + dir_ + "/d'").c_str());
    RecordOutcome o = w.end();
    EXPECT_EQ(o.error, "cannot rename record '" + path + "': No such file or directory");
}

}  // namespace
