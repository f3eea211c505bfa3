// The TOML plan writer: texts of any bytes written as TOML reads them back, and a written plan
// that the plan reader loads as it was written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "input/plan_writer.h"
#include "input/test_plan.h"

namespace kivhost {
namespace {

// Checks the writer from both ends. Single strings, values and keys are compared with the exact
// TOML text expected; then a whole plan goes through plan_toml, a file and load_test_plan and is
// compared field by field. The quoted values are checked against toml_string, whose own output the
// first test pins down, so a failure there can explain later ones.
TEST(PlanWriter, StringsOfAnyBytes) {
    struct Row {
        std::string text, written;
    } rows[] = {
        {"acc", "\"acc\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"tab\there\x7f", "\"tab\\u0009here\\u007f\""},
        {"m/s\xc2\xb2 \xe2\x9c\x97", "\"m/s\xc2\xb2 \xe2\x9c\x97\""},          // UTF-8 as it is
        {"bad \xff byte, cut \xe2\x9c", "\"bad \\ufffd byte, cut \\ufffd\\ufffd\""},  // no UTF-8: U+FFFD
    };
    for (const Row &row : rows) EXPECT_EQ(toml_string(row.text), row.written) << row.text;
}

TEST(PlanWriter, ValuesBareOnlyAsPlainDecimalsAndKeysBareOnlyWhenTheyMayBe) {
    EXPECT_EQ(toml_value("20"), "20");
    EXPECT_EQ(toml_value("-0.5"), "-0.5");
    // Numbers read from TOML come back in their shortest form, so texts like "1e3" keep their
    // spelling only inside quotes.
    for (const char *quoted : {"007", "1.", ".5", "1e3", "nan", "acc", "-", ""})
        EXPECT_EQ(toml_value(quoted), toml_string(quoted)) << quoted;
    EXPECT_EQ(toml_key("x_min_limit"), "x_min_limit");
    EXPECT_EQ(toml_key("a key"), "\"a key\"");
    EXPECT_EQ(toml_key(""), "\"\"");
}

TEST(PlanWriter, AWrittenPlanReadsBackAsWritten) {
    WrittenItem item;
    item.name = "board \xff test";
    item.subcmd = "pcba";
    item.notes = {"x: proposed from 3 values"};
    item.expect_fail = true;
    item.timeout = 30;
    // These values are TOML source: acc needs toml_value for its quotes, while -0.5 stands as it
    // is.
    item.params = {{"type", toml_value("acc")}, {"x_min_limit", "-0.5"}, {"x_max_limit", "0.5"}, {"delay", toml_value("20")}};
    std::string text = plan_toml("written by a test", "plan \"one\"", {item});
    EXPECT_EQ(text.substr(0, text.find('\n')), "# written by a test");
    std::string path = ::testing::TempDir() + "/plan_writer_test-" + std::to_string(::getpid()) + ".toml";
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the plan is loaded.
    std::ofstream(path) << text;
    TestPlan plan = load_test_plan(path, false);
    ::unlink(path.c_str());
    EXPECT_EQ(plan.name, "plan \"one\"");
    // An ASSERT, since items[0] below needs an item to exist.
    ASSERT_EQ(plan.items.size(), 1u);
    const TestItem &read = plan.items[0];
    EXPECT_EQ(read.name, "board \xef\xbf\xbd test");
    EXPECT_EQ(read.subcmd, "pcba");
    EXPECT_TRUE(read.expect_fail);
    EXPECT_EQ(read.timeout, 30);
    // toml++ keeps a table sorted by key, so the order differs from the one written.
    EXPECT_EQ(read.params, (ParamList{{"delay", "20"}, {"type", "acc"}, {"x_max_limit", "0.5"}, {"x_min_limit", "-0.5"}}));
}

}  // namespace
}  // namespace kivhost
