// Identity as the common room gives it (SHA-256, file facts, UTC times), and text columns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <string>

#include "common/identity.h"
#include "common/text_table.h"

namespace kivhost {
namespace {

TEST(Identity, Sha256KnownAnswers) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes is exactly 15625 blocks of 64, so the padding has to form a block of its
    // own.
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Fed in odd pieces across block edges, the digest is the same.
    Sha256 pieces;
    std::string text(1000, 'q');
    // Ten pieces of 7 reach byte 70, so the tenth gives one byte to the first block and six to the
    // next. The last piece has 6 bytes, since 1000 = 142 * 7 + 6.
    for (size_t at = 0; at < text.size(); at += 7) pieces.update(text.data() + at, std::min<size_t>(7, text.size() - at));
    EXPECT_EQ(pieces.hex(), sha256_hex(text));
}

TEST(Identity, FileFactsOfRegularFilesOnly) {
    std::string dir = ::testing::TempDir();
    // The process id keeps test runs that share the temporary folder from using each other's
    // files.
    std::string path = dir + "/facts-" + std::to_string(::getpid()) + ".bin";
    // The unnamed stream closes at the end of this statement, which flushes the bytes before
    // file_facts reads them.
    std::ofstream(path, std::ios::binary) << "abc";
    std::string error;
    auto facts = file_facts(path, error);
    ASSERT_TRUE(facts) << error;
    EXPECT_EQ(facts->size, 3u);
    EXPECT_EQ(facts->sha256, sha256_hex("abc"));

    std::string fifo = dir + "/facts-" + std::to_string(::getpid()) + ".fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &bad : {fifo, std::string("/dev/zero"), dir}) {
        // Cleared on each pass, so a reason left from the previous path cannot satisfy the check.
        error.clear();
        EXPECT_FALSE(file_facts(bad, error)) << bad;
        EXPECT_EQ(error, "not a regular file") << bad;
    }
    EXPECT_FALSE(file_facts(dir + "/no such file", error));
    EXPECT_EQ(error, "No such file or directory");
    ::unlink(fifo.c_str());
    ::unlink(path.c_str());
}

TEST(Identity, TimesAreUtcIso8601) {
    // A fixed instant, 357 days and 13927 seconds (03:52:07) into 2026, makes the expected text
    // independent of the clock and the local time zone.
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1798084327));
    EXPECT_EQ(utc_iso8601(at), "2026-12-24T03:52:07Z");
    EXPECT_EQ(junit_timestamp(at), "2026-12-24T03:52:07");
    EXPECT_FALSE(host_name().empty());
    EXPECT_NE(std::string(kivhost_version()), "");
}

TEST(TextTable, ColumnsAlignAsATerminalShowsThem) {
    // Six columns from nine bytes: "²" takes two bytes and "✗" three, but each counts once.
    EXPECT_EQ(display_width("m/s² ✗"), 6u);
    EXPECT_EQ(display_width("\033[31mFAIL\033[0m"), 4u);
    // The colour codes take no columns, so the first column is 4 wide and "a" gets 3 + 2 blanks.
    // The last column is not padded.
    EXPECT_EQ(columns({{"a", "µT", "end"}, {"\033[32mPASS\033[0m", "x", "e"}}),
              (std::vector<std::string>{"a     µT  end", "\033[32mPASS\033[0m  x   e"}));
}

}  // namespace
}  // namespace kivhost
