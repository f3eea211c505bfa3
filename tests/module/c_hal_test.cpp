// The module against a sensors HAL written in C (c_hal/sensors_c.c), found by hw_get_module.
#include <gtest/gtest.h>

#include "harness.h"

using kivtest::dump_log;
using kivtest::has_line;
using kivtest::ModuleTest;

namespace {

// Runs one board test end to end with the HAL looked up in a directory of built libraries instead
// of the simulated device. The fixture redirects the lookup before the test calls the module,
// because bring-up happens inside the run itself. The test then compares the return code, the log
// and the one result handed to the host.
class CHalTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // The base SetUp calls hw_stub_reset, so the directory and variant are set after it.
        hw_stub_set_search_dir(KIV_C_HAL_DIR);
        hw_stub_set_variant("c");
    }
    void TearDown() override {
        ModuleTest::TearDown();
        hw_stub_reset();
    }
};

TEST_F(CHalTest, BoardTestPassesOnAHalWrittenInC) {
    kiv_params_t params = {{"type", "acc"},       {"module", "c-line"},  {"delay", "5"},
                           {"x_min_limit", "-1"}, {"x_max_limit", "1"},  {"y_min_limit", "-1"},
                           {"y_max_limit", "1"},  {"z_min_limit", "9"},  {"z_max_limit", "10.5"}};
    EXPECT_EQ(module->run_with("pcba", params), 0) << dump_log();
    EXPECT_TRUE(has_line("L2 sensor_init: VORN SENSOR: start activate all sensor(sensor count=2)"));
    EXPECT_TRUE(has_line("L3 sensor_init: VORN SENSOR: sensor(C HAL Hall), type(33171016) activate success\n"));
    EXPECT_TRUE(has_line("L3 sensor_enable: sensor(C HAL Accelerometer) enable success\n"));
    EXPECT_TRUE(has_line("L3 test_event: sensor(Acc) data(x=0.10000,y=-0.20000,z=9.81000) test success"))
        << dump_log();
    ASSERT_EQ(kivtest::results().size(), 1u);
    EXPECT_EQ(kivtest::results()[0].module, "c-line");
    EXPECT_EQ(kivtest::results()[0].subcmd, "pcba");
    // Compares four characters, the label and its newline; the readings are checked through the
    // log.
    EXPECT_EQ(kivtest::results()[0].text.substr(0, 4), "Acc\n");
}

}  // namespace
