// The report room's XML text against its library alone.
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

#include "report/junit_report.h"

namespace kivhost {
namespace {

TEST(XmlEscape, EveryTextBecomesWellFormed) {
    struct Case {
        std::string in, out;
    };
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

// A written limit is the float next outward of the proposal, in text the module reads back as
// that float: a low one never above its proposal, a high one never below it.

}  // namespace
}  // namespace kivhost
