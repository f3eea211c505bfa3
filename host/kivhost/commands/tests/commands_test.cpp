// Limits written into a plan, against the commands room.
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

#include "commands/limits_plan.h"

namespace kivhost {
namespace {

// Checks that a limit written as text, then read back and narrowed to a float, never cuts off the
// value it came from: a low limit lands at or below it, a high one at or above. The rounding may
// go no further than one float needs, and the caveat on a proposal is checked at its edges.
TEST(WrittenLimits, RoundOutwardAtTheFloatTheModuleCompares) {
    const double values[] = {1013.297153, 1013.301121, 9.3, -0.5, 0.1, -1e-7, 123456789.0, 5.0, 3.0e38};
    for (double v : values) {
        for (LimitSide side : {LimitSide::Low, LimitSide::High}) {
            std::string text = written_limit(v, side);
            SCOPED_TRACE(text);
            EXPECT_NE(text.find_first_of(".e"), std::string::npos) << "a TOML float";
            float f = static_cast<float>(std::strtod(text.c_str(), nullptr));
            // One float step back towards the value has to pass it, or a tighter limit was
            // possible.
            float next = std::nextafter(f, side == LimitSide::Low ? INFINITY : -INFINITY);
            if (side == LimitSide::Low) {
                EXPECT_LE(static_cast<double>(f), v);
                EXPECT_GT(static_cast<double>(next), v) << "the nearest float below, not one further";
            } else {
                EXPECT_GE(static_cast<double>(f), v);
                EXPECT_LT(static_cast<double>(next), v);
            }
        }
    }
    EXPECT_EQ(written_limit(5.0, LimitSide::Low), "5.0");
    // 29 and 30 lie on either side of the threshold.
    EXPECT_EQ(proposal_caveat(29, 0.1), "from 29 values, fewer than 30");
    EXPECT_EQ(proposal_caveat(30, 0.1), "");
    EXPECT_EQ(proposal_caveat(2, 0), "from 2 values, fewer than 30; with a spread of 0");
}

// Names from plans, logs and the database on a terminal: no escape reaches it.

}  // namespace
}  // namespace kivhost
