// kivhost info and sensors: the module's descriptor and the simulated phone's sensors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kivhost_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs kivhost's info, sensors, --version and --help as processes and checks their output. The
// text forms are searched for fragments, while the JSON descriptor is compared with the module
// file on disk and with the --version line. The last test takes its commands from the help text
// itself and runs them in order in one folder, since later ones read files that earlier ones
// wrote.
TEST(KivhostInfo, PrintsTheDescriptor) {
    Outcome o = run_kivhost({"info"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "name:     Sensor")) << o.out;
    EXPECT_TRUE(contains(o.out, "version:  1")) << o.out;
    EXPECT_TRUE(contains(o.out, "extra sub-commands: calibration")) << o.out;
}

TEST(KivhostInfo, JsonDescriptorWithTheFilesDigest) {
    Outcome o = run_kivhost({"info", "--json"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // parse throws on any text around the JSON value, so standard output must hold the descriptor
    // alone.
    nlohmann::json j = nlohmann::json::parse(o.out);
    EXPECT_EQ(j["name"], "Sensor");
    EXPECT_EQ(j["extra_commands"], nlohmann::json::array({"calibration"}));
    EXPECT_EQ(j["sha256"], sha256sum(KIV_MODULE_PATH));
    struct stat st {};
    ASSERT_EQ(stat(KIV_MODULE_PATH, &st), 0);
    EXPECT_EQ(j["size"], st.st_size);
    Outcome v = run_kivhost({"--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out.rfind("kivhost ", 0), 0u) << v.out;
    // The 9 is the 8 characters of "kivhost " plus the final newline: "kivhost 1.2\n" has 12
    // characters, and 12 - 9 leaves the 3 of "1.2".
    EXPECT_EQ(j["kivhost_version"].get<std::string>(), v.out.substr(8, v.out.size() - 9));
}

TEST(KivhostInfo, OutputThatCannotBeWrittenIsAFailure) {
    for (const char *command : {"info", "info --json", "sensors"}) {
        // Writes to /dev/full fail with ENOSPC. The command stays unquoted so that the shell
        // splits "info --json" into two arguments.
        Outcome o = run_command({"/bin/sh", "-c", "'" + kKivhost + "' " + command + " > /dev/full"});
        EXPECT_EQ(o.exit_code, 3) << command << "\n" << o.err;
    }
}

TEST(KivhostInfo, SensorsListsTheSimulatedPhone) {
    Outcome o = run_kivhost({"sensors", "--device", kSource + "/profiles/dead-gyroscope.toml"});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_TRUE(contains(o.out, "handle  name ")) << o.out;
    EXPECT_TRUE(contains(o.out, "BMI160 Gyroscope")) << o.out;
    EXPECT_TRUE(contains(o.out, "4 gyroscope")) << o.out;
    EXPECT_TRUE(contains(o.out, "silent (never reports)")) << o.out;
    Outcome builtin = run_kivhost({"sensors"});
    EXPECT_TRUE(contains(builtin.out, "sensors of built-in phone:")) << builtin.out;
    EXPECT_TRUE(contains(builtin.out, "33171016 hall")) << builtin.out;
}

}  // namespace

namespace {

class KivhostExamples : public KivhostFiles {};

// Every example of kivhost --help runs as written from a folder of its own, one after the other
// (a later one reads what an earlier one wrote), and does what it says: exit status 0.
TEST_F(KivhostExamples, HelpExamplesRunAsWrittenInAScratchFolder) {
    Outcome help = run_kivhost({"--help"});
    ASSERT_EQ(help.exit_code, 0);
    std::vector<std::string> examples;
    std::istringstream lines(help.out.substr(help.out.find("Examples:\n")));
    // A line ending in a backslash is joined with the next: the backslash goes, the space before
    // it stays, and the next line loses its indentation.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  kivhost ", 0) == 0) {
            examples.push_back(line.substr(2));
        } else if (!examples.empty() && !examples.back().empty() && examples.back().back() == '\\') {
            examples.back().pop_back();
            examples.back() += line.substr(line.find_first_not_of(' '));
        }
    }
    // Without this, a changed help layout could yield no examples and the loop below would check
    // nothing.
    ASSERT_GE(examples.size(), 6u) << help.out;
    std::string bin = kKivhost.substr(0, kKivhost.rfind('/'));
    for (const std::string &example : examples) {
        SCOPED_TRACE(example);
        // The examples call plain "kivhost", so its folder goes first in PATH.
        Outcome o = run_command({"/bin/sh", "-c", "cd '" + dir_ + "' && PATH='" + bin + "':\"$PATH\" " + example}, 90);
        EXPECT_EQ(o.exit_code, 0) << o.err << o.out.substr(0, 2000);
        EXPECT_EQ(o.err, "");
    }
    for (const char *file : {"report.json", "junit.xml", "line.sqlite", "report.html", "line.html"})
        EXPECT_EQ(access((dir_ + "/" + file).c_str(), F_OK), 0) << file;
}

}  // namespace
