// The run room's bounded stores against its library alone: the stream collector and the
// head-and-tail sample.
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

#include "common/bounds.h"
#include "run/head_tail.h"
#include "run/stream_collector.h"

namespace kivhost {
namespace {

TEST(StreamCollector, KeepsFirstAndLastReadingsAndCountsEvery) {
    StreamCollector &c = StreamCollector::get();
    c.start(true);
    // More than the display queue's 1024 slots and more than the kept sample, so both have to
    // leave readings out.
    const uint64_t n = 5000;
    char text[64];
    // Counting from 1 makes each x equal to the reading's index, so values and indexes can be
    // checked against the same n.
    for (uint64_t i = 1; i <= n; ++i) {
        int len = std::snprintf(text, sizeof text, "Acc\nx = %llu\ny = 0\nz = 0\n",
                                static_cast<unsigned long long>(i));
        c.add("Sensor", text, len, 0, static_cast<int64_t>(i));
    }
    // Text that does not parse raises only the unreadable count: readings stays at 5000, and the
    // last value is still that of reading 5000.
    c.add("Sensor", "junk", 4, 0, 0);
    c.finish();
    StreamFigures f = c.figures();
    EXPECT_EQ(f.readings, n);
    EXPECT_EQ(f.unreadable, 1u);
    EXPECT_DOUBLE_EQ(f.last.values[0], double(n));
    std::vector<const TextSlot *> kept = c.kept();
    ASSERT_EQ(kept.size(), bounds::kKeptHead + bounds::kKeptTail);
    EXPECT_EQ(kept.front()->index, 1u);
    EXPECT_EQ(kept[bounds::kKeptHead - 1]->index, bounds::kKeptHead);
    // The tail's first index is n less its length, plus 1, because indexes start at 1.
    EXPECT_EQ(kept[bounds::kKeptHead]->index, n - bounds::kKeptTail + 1);
    EXPECT_EQ(kept.back()->index, n);
    // The display queue took what it had room for and counted the rest.
    std::vector<TextSlot> shown;
    uint64_t dropped = 0;
    c.take_display(shown, dropped);
    // Nothing was taken during the stream, so the queue filled up; the junk text is in neither
    // number.
    EXPECT_EQ(shown.size() + dropped, n);
    EXPECT_GT(dropped, 0u);
}

TEST(Kept, FirstAndLastInOrderWithTotal) {
    HeadTail<int> kept;
    const int n = 2000;
    // next() gives the place to write the next entry. Values start at 0 here, so the tail begins
    // at n less its length, without the 1 added above.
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

}  // namespace
}  // namespace kivhost
