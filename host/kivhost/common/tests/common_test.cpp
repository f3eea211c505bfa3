// The common room against its library alone: durations, text made visible, input files
// that must be regular and bounded, and files replaced whole.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/identity.h"
#include "common/input_checks.h"
#include "common/visible_text.h"
#include "refusal.h"
#include "temp_files.h"

namespace kivhost {
namespace {

// The text follows a setting's name, so each row is the exact wording a user reads. The week
// itself, 7 * 24 * 3600 = 604800, is accepted and zero is not. NaN needs an answer of its own
// because every ordered comparison with it is false, so range checks alone can miss it. 1e19 is
// above what a signed 64-bit integer holds, so the limit has to be applied to the double, before
// any conversion to an integer.
TEST(DurationProblem, TableOfSeconds) {
    struct Case {
        double seconds;
        const char *problem;  // empty: accepted
    };
    const Case cases[] = {
        {0.001, ""}, {604800, ""}, {0, "must be above 0"}, {-1, "must be above 0"},
        {std::nan(""), "must be a number of seconds, not nan"},
        {INFINITY, "must be at most 604800 (a week)"}, {1e10, "must be at most 604800 (a week)"},
        {1e19, "must be at most 604800 (a week)"}, {-INFINITY, "must be above 0"},
    };
    for (const Case &c : cases) EXPECT_EQ(duration_problem(c.seconds), c.problem) << c.seconds;
}


// RFC 4122's name-based ids: the DNS namespace's example, and SHA-1's own test vectors over a
// block boundary.
TEST(NameUuid, KnownIdsAndDigests) {
    const unsigned char dns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    EXPECT_EQ(name_uuid(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
    // The loop variable is unsigned because a plain char may be signed: 0xa9 would then widen to
    // ffffffa9, and the three-byte buffer would keep just "ff".
    auto hex = [](const std::string &bytes) {
        std::string out;
        char b[3];
        for (unsigned char c : bytes) {
            std::snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    EXPECT_EQ(hex(sha1_bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // These 56 bytes plus the 0x80 marker and the 8-byte length make 65, one more than a block, so
    // the padding spills into a second block. "abc" fits in one, and the empty text below is
    // padding alone.
    EXPECT_EQ(hex(sha1_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(hex(sha1_bytes("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(VisibleText, ControlCharactersAreShownNotObeyed) {
    struct Case {
        std::string in, out;
    };
    // A C1 control in valid UTF-8 (C2 9B) is shown as its code point, while a lone 0x9b, a
    // sequence cut short and an encoded surrogate are not valid UTF-8 and are shown byte by byte.
    // U+00A0, the first code point after the C1 range, passes unchanged. The literal before "2J"
    // is split because a hex escape would otherwise take the 2 as another digit.
    const Case cases[] = {
        {"acc board", "acc board"},
        {"e\x1b]0;OWNED\x07sc", "e\\x1b]0;OWNED\\x07sc"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {"tab\tnew\nline\rDEL\x7f", "tab\\x09new\\x0aline\\x0dDEL\\x7f"},
        {"C1 CSI \xC2\x9B" "2J", "C1 CSI \\u009b2J"},
        {"raw C1 \x9b", "raw C1 \\x9b"},
        {"caf\xC3\xA9 \xF0\x9F\x99\x82 \xC2\xA0", "caf\xC3\xA9 \xF0\x9F\x99\x82 \xC2\xA0"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
    };
    for (const Case &c : cases) EXPECT_EQ(visible(c.in), c.out) << c.in;
}


class InputFiles : public TempFiles {};

TEST_F(InputFiles, OnlyRegularFilesWithinTheLimit) {
    std::string big = dir_ + "/big";
    // Extending an empty file gives it a size of 17 MiB, one above the limit used below, without
    // writing that much data.
    ASSERT_EQ(truncate(write("big", "").c_str(), 17 << 20), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, reason;
    };
    // The first two paths would hang a careless reader instead of failing: /dev/zero has no end,
    // and a plain blocking open of a FIFO for reading waits for a writer.
    const Case cases[] = {
        {"/dev/zero", "not a regular file"},
        {dir_ + "/fifo", "not a regular file"},
        {dir_, "Is a directory"},
        {big, "larger than 16 MiB"},
        {dir_ + "/missing", "No such file or directory"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(refusal_of([&] { read_input_file(c.path, "test plan", 16u << 20); }),
                  "cannot read test plan '" + c.path + "': " + c.reason);
    }
    // The limit is inclusive: three bytes pass with a maximum of 3.
    EXPECT_EQ(read_input_file(write("ok", "abc"), "x", 3), "abc");
}


// A temporary file names its writer (".NAME.PID-START.XXXXXX"): only those whose writer is gone
// are removed, never a live writer's (another process writing the same target); one of an older
// kivhost, which names none, once it is an hour old.
TEST_F(InputFiles, LeftoverTemporaryFilesOfAKilledRunAreRemoved) {
    std::string live = temp_template(dir_ + "/report.json");
    // Drops the folder and the template's last six characters, then puts "Live12" in their place,
    // so the name carries this test process, which is alive, as its writer.
    live = live.substr(live.rfind('/') + 1, live.size() - live.rfind('/') - 7) + "Live12";
    // Process 999999999 is above the highest id Linux hands out, so that writer is surely gone.
    // "Fresh1" names no writer but is new. The last four miss the pattern in one way each: five
    // characters instead of six, another target, a suffix, no leading dot.
    for (const std::string &name : {std::string(".report.json.Ab12Cd"), std::string(".report.json.zz9ZZ9"),
                                    std::string(".report.json.Fresh1"), std::string(".report.json.999999999-5.Gone12"),
                                    live, std::string(".report.json.short"), std::string(".other.json.Ab12Cd"),
                                    std::string(".report.json.Ab12Cd.keep"), std::string("report.json.Ab12Cd")})
        write(name, "half");
    for (const char *old : {".report.json.Ab12Cd", ".report.json.zz9ZZ9"}) {
        // Both times, access and modification, go back two hours, past the one-hour age at which a
        // file without a writer's name may be removed.
        struct timespec times[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + old).c_str(), times, 0), 0);
    }
    ASSERT_EQ(mkdir((dir_ + "/.report.json.Dir123").c_str(), 0700), 0);
    AtomicFile(dir_ + "/report.json", "report").write("{}\n");
    std::set<std::string> names;
    DIR *d = opendir(dir_.c_str());
    for (dirent *e; d && (e = readdir(d));)
        if (e->d_name[0] != '.' || e->d_name[1] != '\0') names.insert(e->d_name);
    closedir(d);
    names.erase("..");
    std::string listing;
    for (const std::string &n : names) listing += n + "\n";
    // The set sorts by byte value, so the live file's digits come before the names with letters,
    // and capitals before "short". The two aged files and "Gone12" are the ones missing.
    EXPECT_EQ(listing, ".other.json.Ab12Cd\n" + live + "\n.report.json.Ab12Cd.keep\n.report.json.Dir123\n.report.json.Fresh1\n"
                       ".report.json.short\nreport.json\nreport.json.Ab12Cd\n");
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
    // The old file keeps its inode until the rename replaces it, so a new file beside it cannot
    // have the same number.
    EXPECT_NE(before.st_ino, after.st_ino);  // renamed into place, never rewritten in place
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "second\n");
    // ls -A also lists dot names, so a count of one shows that neither check() nor the two writes
    // left a temporary file behind.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 1").c_str()), 0);

    // /dev/full opens normally and fails each write with ENOSPC, so check() passes and the error
    // first appears in write(), as an OutputError rather than the InputError of a bad path.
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
    // Neither name exists yet, so the answer has to come from where the paths lead, not from a
    // file on disk.
    EXPECT_TRUE(same_file(dir_ + "/new.xml", dir_ + "//new.xml"));
    EXPECT_FALSE(same_file(path, dir_ + "/new.xml"));
}

// The bins of `values`, built as the history page builds them: the range from the least and
// greatest finite value, then each value added.

}  // namespace
}  // namespace kivhost
