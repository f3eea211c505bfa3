// The built kiv_sensor.so as a host's loader sees it: one export, the host's and the platform's
// libraries needed by name, and no RPATH that would outrank the host's library path.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Inspects the built module from outside by running readelf and searching its text. One helper
// collects a command's standard output, giving an empty string if the pipe can't be opened, and
// the other cuts text into lines. Both tests first assert a known heading, so a failed readelf
// can't satisfy the checks that something is absent.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ModuleElf, KivIsTheOnlyDefinedDynamicSymbol) {
    std::string out = run("readelf --dyn-syms -W " KIV_MODULE_PATH);
    ASSERT_NE(out.find("Symbol table"), std::string::npos) << out;
    std::vector<std::string> defined;
    for (const std::string &line : lines_of(out)) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Lines with fewer than seven fields are not symbol rows. The name is read separately
        // because it may be blank.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx)) continue;
        // The header's "Num:" also ends in a colon, so its "Ndx" column gives it away. "UND" marks
        // symbols imported from elsewhere.
        if (num.empty() || num.back() != ':' || ndx == "UND" || ndx == "Ndx") continue;
        fields >> name;
        if (type == "SECTION" || name.empty()) continue;
        defined.push_back(name);
    }
    // Comparing the whole list catches an extra export as well as a missing KIV.
    EXPECT_EQ(defined, std::vector<std::string>{"KIV"}) << out;
}

TEST(ModuleElf, NeedsTheHostAndPlatformLibrariesByNameWithoutRpath) {
    std::string out = run("readelf -d -W " KIV_MODULE_PATH);
    ASSERT_NE(out.find("Dynamic section"), std::string::npos) << out;
    EXPECT_NE(out.find("Shared library: [libkiv.so]"), std::string::npos) << out;
    EXPECT_NE(out.find("Shared library: [libhardware.so]"), std::string::npos) << out;
    EXPECT_EQ(out.find("(RPATH)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(RUNPATH)"), std::string::npos) << out;
    // The calibration library must not be a load-time dependency, since the module opens it during
    // bring-up and carries on without it.
    EXPECT_EQ(out.find("sensor_calibrate"), std::string::npos) << out;
}

}  // namespace
