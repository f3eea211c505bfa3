// kivhost's core tested directly: parsers, judgements and the bounded stores, each with a
// table of cases, in microseconds and without a module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "phone/device_profile.h"
#include "page/history_page.h"
#include "common/input_checks.h"
#include "run/head_tail.h"
#include "judge/readings.h"
#include "report/junit_report.h"
#include "common/atomic_file.h"
#include "run/stream_collector.h"
#include "temp_files.h"

namespace kivhost {
namespace {

// One row of the parser's table. When ok is false the loop stops after checking the return value,
// so count, first and calibration in the refused rows are fillers that are not compared.
struct Parsed {
    const char *text;
    bool ok;
    int count;
    double first;
    const char *calibration;
};

TEST(ParseReading, TableOfResultTexts) {
    // Accepted texts hold either one "value" line or the axes x, y and z in that order. A repeated
    // line, a missing axis or swapped axes refuse the whole text. "success \n" is expected back as
    // "success", so the blank before the line end is not part of the calibration result.
    const Parsed cases[] = {
        {"Acc\nx = 0.1\ny = -0.2\nz = 9.81\ncalibration result = success \n", true, 3, 0.1, "success"},
        {"Bar\nvalue = 101.5\n", true, 1, 101.5, ""},
        {"Lux\nvalue = 3.00000\ncalibration result = not support \n", true, 1, 3.0, "not support"},
        {"Acc\nx = nan\ny = -nan\nz = inf\n", true, 3, NAN, ""},
        {"", false, 0, 0, ""},
        {"Acc\n", false, 0, 0, ""},
        {"Acc\nx = 1\ny = 2\n", false, 0, 0, ""},           // two axes
        {"Acc\nx = 1\ny = two\nz = 3\n", false, 0, 0, ""},  // not a number
        {"Bar\nvalue = 1\nvalue = 2\n", false, 0, 0, ""},
        {"Acc\nz = 1\ny = 2\nx = 3\n", false, 0, 0, ""},    // axes out of order
        {"Mag\nx = -39.59941\ny = 1e3\nz = 1234567890.1234567\n", true, 3, -39.59941, ""},
        {"Mag\nx = 1.2.3\ny = 0\nz = 0\n", false, 0, 0, ""},
        {"Mag\nx = -\ny = 0\nz = 0\n", false, 0, 0, ""},
    };
    for (const Parsed &c : cases) {
        SCOPED_TRACE(c.text);
        Reading r;
        // ASSERT ends the test on a mismatch, because the lines below read r and it holds a
        // reading only after a parse that returned true.
        ASSERT_EQ(parse_reading(c.text, std::strlen(c.text), r), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(r.count, c.count);
        // NaN compares unequal to itself, so the row with "x = nan" needs isnan; a plain
        // comparison would fail on the right result.
        if (std::isnan(c.first))
            EXPECT_TRUE(std::isnan(r.values[0]));
        else
            EXPECT_DOUBLE_EQ(r.values[0], c.first);
        EXPECT_STREQ(r.calibration, c.calibration);
    }
    // The module's "%5.5f" values read back exactly as strtod reads them.
    Reading r;
    char text[128];
    for (int i = 0; i < 20000; ++i) {
        // rand() is not seeded, so the same sequence is tried in each run. With a RAND_MAX of
        // 2147483647, v stays within about ±1.08 million and v * 1e6 within about ±1.08e12, so the
        // three lines fit easily in the 128 bytes.
        double v = (std::rand() - RAND_MAX / 2) / 997.0;
        std::snprintf(text, sizeof text, "Acc\nx = %5.5f\ny = %5.5f\nz = %5.5f\n", v, v * 1e6, -v / 1e4);
        ASSERT_TRUE(parse_reading(text, std::strlen(text), r)) << text;
        char printed[64];
        std::snprintf(printed, sizeof printed, "%5.5f", v * 1e6);
        // EXPECT_EQ asks for the identical double, where EXPECT_DOUBLE_EQ would let a few last-bit
        // errors pass. The expected value comes from the printed text and not from v * 1e6, since
        // "%5.5f" has already rounded that to five decimals.
        EXPECT_EQ(r.values[1], std::strtod(printed, nullptr)) << printed;
    }
    // sizeof minus 1 drops only the terminator, so the length covers the NUL after "x = 1" and the
    // two axis lines behind it. strlen would have ended at that NUL.
    const char with_nul[] = "Acc\nx = 1\0\ny = 2\nz = 3\n";
    EXPECT_FALSE(parse_reading(with_nul, sizeof with_nul - 1, r));
}

// Feeds the readings through StreamFigures and summarizes them. Times rise by 10000000 per
// reading, beginning at 10000000 and not at 0. Reading r{} starts zeroed, so the fields not set
// here have defined contents when add() reads them.
StreamSummary stream_of(const std::vector<std::vector<double>> &readings) {
    StreamFigures f;
    int64_t t = 0;
    for (const auto &values : readings) {
        Reading r{};
        std::strcpy(r.sensor, "Acc");
        r.count = static_cast<int>(values.size());
        for (size_t i = 0; i < values.size(); ++i) r.values[i] = values[i];
        f.add(r, t += 10000000);
    }
    return summarize(f, 10, 1.0);
}

TEST(StreamFigures, StuckWhenAllIdenticalOrAllNonFinite) {
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        std::vector<std::vector<double>> readings;
        bool stuck;
        uint64_t nonfinite;
    };
    // Two or more equal readings count as stuck, and so does a stream without one finite reading.
    // A single finite reading proves nothing and is not stuck, and one changed axis (3 to 3.5) is
    // enough to clear the verdict. The last column counts readings and not values: two readings of
    // three NaN each give 2, not 6.
    const Case cases[] = {
        {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, true, 0},
        {{{nan, nan, nan}, {nan, nan, nan}}, true, 2},  // NaN never equals itself
        {{{nan, 1, 1}}, true, 1},                       // the one reading is not finite
        {{{inf, 0, 0}, {nan, 0, 0}}, true, 2},
        {{{1, 2, 3}, {1, 2, 3.5}}, false, 0},
        {{{1, 2, 3}, {nan, 2, 3}, {1, 2, 4}}, false, 1},
        {{{1, 2, 3}}, false, 0},
    };
    for (const Case &c : cases) {
        StreamSummary s = stream_of(c.readings);
        EXPECT_EQ(s.stuck, c.stuck) << c.readings.size();
        EXPECT_EQ(s.nonfinite, c.nonfinite) << c.readings.size();
    }
}

TEST(StreamFigures, MeanAndSpreadCoverOnlyFiniteValues) {
    // Only 1 and 3 on x are finite, so the mean is (1 + 3) / 2 = 2. The spread is the sample
    // deviation: (1 + 1) / (2 - 1) = 2, hence the square root of 2. Dividing by the number of
    // values would give 1.
    StreamSummary s = stream_of({{1, 0, 0}, {NAN, 0, 0}, {3, 0, 0}, {INFINITY, 0, 0}});
    ASSERT_EQ(s.axes.size(), 3u);
    EXPECT_DOUBLE_EQ(s.axes[0].mean, 2.0);
    EXPECT_NEAR(s.axes[0].sd, std::sqrt(2.0), 1e-12);
    EXPECT_EQ(s.nonfinite, 2u);
    std::vector<std::string> lines = summary_lines(s);
    // The search is for the whole line, its two leading blanks included, so a change of
    // indentation in the summary fails here too.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  2 readings held a value that is not a finite number"),
              lines.end());
}

TEST(StreamCollector, KeepsFirstAndLastReadingsAndCountsEvery) {
    StreamCollector &c = StreamCollector::get();
    // The order matters: start() comes before the first reading and finish() before the figures
    // and the kept readings are looked at.
    c.start(true);
    const uint64_t n = 5000;
    char text[64];
    for (uint64_t i = 1; i <= n; ++i) {
        // Reading i carries its own number as x and as its time, so the values and indexes kept
        // below show which readings they were.
        int len = std::snprintf(text, sizeof text, "Acc\nx = %llu\ny = 0\nz = 0\n",
                                static_cast<unsigned long long>(i));
        c.add("Sensor", text, len, 0, static_cast<int64_t>(i));
    }
    // Text that does not parse is counted apart. It comes last, yet readings stays at 5000 and the
    // last reading still has x = 5000.
    c.add("Sensor", "junk", 4, 0, 0);
    c.finish();
    StreamFigures f = c.figures();
    EXPECT_EQ(f.readings, n);
    EXPECT_EQ(f.unreadable, 1u);
    EXPECT_DOUBLE_EQ(f.last.values[0], double(n));
    std::vector<const TextSlot *> kept = c.kept();
    // Indexes begin at 1, so the tail begins at n - kKeptTail + 1 and ends at n. The step between
    // the two neighbours at kKeptHead shows that the middle was left out and the order kept; n has
    // to exceed head and tail together for that.
    ASSERT_EQ(kept.size(), bounds::kKeptHead + bounds::kKeptTail);
    EXPECT_EQ(kept.front()->index, 1u);
    EXPECT_EQ(kept[bounds::kKeptHead - 1]->index, bounds::kKeptHead);
    EXPECT_EQ(kept[bounds::kKeptHead]->index, n - bounds::kKeptTail + 1);
    EXPECT_EQ(kept.back()->index, n);
    // The display queue took what it had room for and counted the rest.
    std::vector<TextSlot> shown;
    uint64_t dropped = 0;
    c.take_display(shown, dropped);
    // The display queue is not emptied while the 5000 readings arrive, which is what makes it
    // overflow. Shown and dropped must add up to n; the junk text belongs to neither.
    EXPECT_EQ(shown.size() + dropped, n);
    EXPECT_GT(dropped, 0u);
}

TEST(Kept, FirstAndLastInOrderWithTotal) {
    HeadTail<int> kept;
    const int n = 2000;
    // next() hands out the slot for the coming value and the caller fills it. Each value equals
    // its position from 0, so the tail begins with n - kKeptTail, one less than the index counted
    // from 1 in the collector's test.
    for (int i = 0; i < n; ++i) kept.next() = i;
    std::vector<int> v = kept.in_order();
    ASSERT_EQ(v.size(), bounds::kKeptHead + bounds::kKeptTail);
    EXPECT_EQ(v.front(), 0);
    EXPECT_EQ(v[bounds::kKeptHead - 1], int(bounds::kKeptHead) - 1);
    EXPECT_EQ(v[bounds::kKeptHead], n - int(bounds::kKeptTail));
    EXPECT_EQ(v.back(), n - 1);
    EXPECT_EQ(kept.total(), uint64_t(n));
    EXPECT_EQ(kept.omitted(), uint64_t(n) - v.size());
}

TEST(DurationProblem, TableOfSeconds) {
    struct Case {
        double seconds;
        const char *problem;  // empty: accepted
    };
    // The upper bound is included: 7 * 24 * 3600 = 604800 is accepted, while 0 is not. NaN needs
    // its own answer because each comparison with it is false, so range checks alone would let it
    // through. Infinities fall under the ordinary bounds by their sign.
    const Case cases[] = {
        {0.001, ""}, {604800, ""}, {0, "must be above 0"}, {-1, "must be above 0"},
        {std::nan(""), "must be a number of seconds, not nan"},
        {INFINITY, "must be at most 604800 (a week)"}, {1e10, "must be at most 604800 (a week)"},
        {1e19, "must be at most 604800 (a week)"}, {-INFINITY, "must be above 0"},
    };
    for (const Case &c : cases) EXPECT_EQ(duration_problem(c.seconds), c.problem) << c.seconds;
}

TEST(XmlEscape, EveryTextBecomesWellFormed) {
    struct Case {
        std::string in, out;
    };
    // Characters that XML 1.0 cannot hold become U+FFFD (bytes EF BF BD) instead of vanishing.
    // Bytes that are not UTF-8 are replaced one by one, so the three bytes of an encoded surrogate
    // give three of them. A tab is written as a reference because a parser turns a raw tab in an
    // attribute into a blank. std::string(1, '\0') is needed since a literal would end at its NUL.
    const Case cases[] = {
        {"a<b>&\"'", "a&lt;b&gt;&amp;&quot;&apos;"},
        {"tab\there", "tab&#9;here"},
        {"bell\x07", "bell\xEF\xBF\xBD"},
        {"nul" + std::string(1, '\0'), "nul\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE and \xEF\xBF\xBF", "\xEF\xBF\xBD and \xEF\xBF\xBD"},  // U+FFFE, U+FFFF
        {"\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD"},                          // not UTF-8
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},          // a surrogate
        {"caf\xC3\xA9 \xF0\x9F\x99\x82", "caf\xC3\xA9 \xF0\x9F\x99\x82"},
    };
    for (const Case &c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

class InputFiles : public TempFiles {
  protected:
    // The message of the InputError that reading a profile with this replay file gives.
    std::string replay_error(const std::string &samples) {
        // Both files keep the same names from case to case, so the expected messages can name
        // s.csv. The profile refers to it without a folder, which resolves beside the profile.
        write("s.csv", samples);
        std::string profile = write("p.toml", "[[sensor]]\nname = \"A\"\ntype = 1\n"
                                              "signal = { kind = \"replay\", file = \"s.csv\" }\n");
        try {
            load_device_profile(profile);
        } catch (const InputError &e) {
            // Cuts the test folder and its slash off the front, so that the table can hold
            // messages that begin with the file name.
            return std::string(e.what()).substr(dir_.size() + 1);
        }
        return "";
    }
};

TEST_F(InputFiles, OnlyRegularFilesWithinTheLimit) {
    std::string big = dir_ + "/big";
    // truncate gives the file a length of 17 MiB (17825792 bytes, above the limit of 16777216)
    // without writing any data.
    ASSERT_EQ(truncate(write("big", "").c_str(), 17 << 20), 0);
    // Opening a FIFO for reading normally waits for a writer, and there is none, so a reader that
    // opened it plainly would hang the test.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {dir_ + "/fifo", "not a regular file"},
        {dir_, "Is a directory"},
        {big, "larger than 16 MiB"},
        {dir_ + "/missing", "No such file or directory"},
    };
    for (const Case &c : cases) {
        try {
            read_input_file(c.path, "test plan", 16u << 20);
            ADD_FAILURE() << c.path;
        } catch (const InputError &e) {
            EXPECT_EQ(e.what(), "cannot read test plan '" + c.path + "': " + c.reason);
        }
    }
    // The limit itself is allowed: three bytes with a limit of 3 are read.
    EXPECT_EQ(read_input_file(write("ok", "abc"), "x", 3), "abc");
}

TEST_F(InputFiles, ReplayFileErrorsNameTheLine) {
    struct Case {
        std::string samples, error;  // error empty: accepted
    };
    // A first line that is not numeric is taken as a header, while a second such line is an error,
    // as "x\ny\n" shows. Comment and blank lines are skipped but still counted in the line
    // numbers. Equal neighbouring times pass and only a step back is refused. 1e39 is above the
    // largest float, about 3.4e38, and 1e400 above the largest double.
    const Case cases[] = {
        {"x,y,z\n1,2,3\n", ""},
        {"# recorded\n\n1\n", ""},
        {"nan,inf,-inf\n", ""},
        {"1e39,0,0\n", "s.csv:1: expected one to three numbers separated by commas: 1e39 is beyond the range of a float"},
        {"1,2,\n", "s.csv:1: expected one to three numbers separated by commas: an empty field"},
        {"1,2\n3," + std::string(1, '\0') + "\n", "s.csv:2: a NUL byte in the line"},
        {"x\ny\n", "s.csv:2: expected one to three numbers separated by commas: 'y' is not a number"},
        {"1,2,3,4\n", "s.csv:1: more than three numbers"},
        {"x,y,z\n", "s.csv: no samples"},
        // A recorded stream: the time column is checked, then set aside.
        {"t,x,y,z\n0,1,2,3\n0.01,1,2,3\n0.01,1,2,3\n", ""},
        {"t,value\n0.1,1\n0.05,1\n", "s.csv:3: the time 0.05 is before the line above"},
        {"t,x\nnan,1\n", "s.csv:2: the time 'nan' is not a finite number of seconds"},
        {"t,x\n1e400,1\n", "s.csv:2: the time '1e400' is not a finite number of seconds"},
        {"t,x\n0\n", "s.csv:2: a time and no value"},
        {"t,x,y,z\n0,1,2,3,4\n", "s.csv:2: more than three numbers"},
    };
    for (const Case &c : cases) EXPECT_EQ(replay_error(c.samples), c.error) << c.samples;
}

TEST_F(InputFiles, ProfileNumbersOutOfRangeAreRefused) {
    struct Case {
        std::string toml, error;
    };
    // The positions are line and column of the value, counted from 1: "list_count = " takes 13
    // characters, so its number stands at 2:14. For a sensor type used as a key the value's column
    // is still the one given, 15 and not 1.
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
        try {
            load_device_profile(path);
            ADD_FAILURE() << c.toml;
        } catch (const InputError &e) {
            EXPECT_EQ(std::string(e.what()).substr(dir_.size() + 1), c.error);
        }
    }
}

TEST_F(InputFiles, ReportIsReplacedWholeAndFailuresAreErrors) {
    std::string path = dir_ + "/report.json";
    AtomicFile file(path, "report");
    file.check();
    file.write("first\n");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    file.write("second\n");
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The old file keeps its inode until the rename, so a new file written beside it must have
    // another one. Equal numbers would mean that a reader could have met a half-written report.
    EXPECT_NE(before.st_ino, after.st_ino);  // renamed into place, never rewritten in place
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "second\n");
    // ls -A lists dot files as well, so one entry means the report is there and no temporary file
    // is.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);

    // /dev/full passes check() and fails at the write. The moment decides the type: a place that
    // cannot be used is an InputError from check(), a failed write an OutputError.
    AtomicFile full("/dev/full", "JUnit report");
    full.check();
    try {
        full.write("x");
        ADD_FAILURE();
    } catch (const OutputError &e) {
        EXPECT_STREQ(e.what(), "cannot write JUnit report '/dev/full': No space left on device");
    }
    EXPECT_THROW(AtomicFile(dir_ + "/no/such/r.json", "report").check(), InputError);
    EXPECT_TRUE(same_file(path, dir_ + "/./report.json"));
    // new.xml does not exist, so here the two spellings have to be matched by path and not by
    // comparing the files.
    EXPECT_TRUE(same_file(dir_ + "/new.xml", dir_ + "//new.xml"));
    EXPECT_FALSE(same_file(path, dir_ + "/new.xml"));
}

// The bins of `values`, built as the history page builds them: the range from the least and
// greatest finite value, then each value added.
Histogram histogram(const std::vector<double> &values, const Limits &limits) {
    // With no finite value lo stays at plus infinity and hi at minus infinity and both go to
    // histogram_over as they are, which must still return a finite range from the limits. The
    // empty row of the table tests this.
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    Histogram h = histogram_over(lo, hi, limits);
    // Values that are not finite are handed to add() too, so the count of finite ones below also
    // checks that add() leaves them out.
    for (double v : values) h.add(v);
    return h;
}

// A histogram's range holds its values and its limits, whatever their size, and every finite
// value falls in one bin.
TEST(HistoryHistogram, RangeHoldsValuesAndLimits) {
    struct Case {
        std::vector<double> values;
        Limits limits;
        size_t finite;
    };
    // The extreme rows stress the arithmetic: DBL_MAX minus -DBL_MAX overflows to infinity, so a
    // width computed directly would be useless, and three equal values have a width of 0.
    const Case cases[] = {
        {{9.8, 9.81, 11.78}, {9.3, 10.3}, 3},
        {{5, 5, 5}, {}, 3},  // one value only: a range around it
        {{0.5}, {std::nullopt, 0.5}, 1},
        {{NAN, INFINITY, -INFINITY, 1.0}, {0.0, 2.0}, 1},
        {{2147483648.0, -2147483648.0}, {0.0, 1.0}, 2},
        {{DBL_MAX, -DBL_MAX, 0.0}, {-1.0, 1.0}, 3},
        {{}, {-1.0, 1.0}, 0},
    };
    for (const Case &c : cases) {
        Histogram h = histogram(c.values, c.limits);
        SCOPED_TRACE(testing::PrintToString(c.values));
        EXPECT_TRUE(std::isfinite(h.from) && std::isfinite(h.to) && h.from < h.to) << h.from << " " << h.to;
        ASSERT_EQ(h.counts.size(), 20u);
        size_t counted = 0;
        for (size_t n : h.counts) counted += n;
        // Equality finds both a value that fell outside the bins and one counted twice.
        EXPECT_EQ(counted, c.finite);
        for (double v : c.values)
            if (std::isfinite(v)) {
                EXPECT_TRUE(h.from <= v && v <= h.to) << v;
            }
        for (auto limit : {c.limits.low, c.limits.high})
            if (limit) {
                // Limits must lie strictly inside the range, whereas values may touch its ends.
                EXPECT_TRUE(h.from < *limit && *limit < h.to) << *limit;
            }
    }
    // The bins are equal slices of the range: 9.8 and 9.81 share one, 11.78 is in the last.
    Histogram h = histogram({9.8, 9.81, 11.78}, {9.3, 10.3});
    // The range reaches at least from 9.3 to 11.78, so a bin is at least 2.48 / 20 = 0.124 wide,
    // against the 0.01 between 9.8 and 9.81.
    EXPECT_EQ(h.counts.back(), 1u);
    EXPECT_EQ(*std::max_element(h.counts.begin(), h.counts.end()), 2u);
}

}  // namespace
}  // namespace kivhost
