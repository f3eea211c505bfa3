// kivhost run as a process, the way a user runs it: the runs, their outcomes and the files the
// tests of the command groups share.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "temp_files.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

extern const std::string kKivhost;
extern const std::string kSource;

struct Outcome {
    int exit_code = -1;  // -1: killed or did not exit
    std::string out;
    std::string err;
    double seconds = 0;
};

// A data folder (XDG_DATA_HOME) of the running test's own, so that no kivhost run reaches the
// results database in a home folder nor another test's; all removed when the tests end.
const std::string &test_data_home();

// Runs `command` (a program and its arguments) with the test's data folder. `watch` sees stdout
// as it grows and may return true once to have `signals` sent, `spacing` seconds apart. A run
// that outlives `limit` seconds is killed and fails the test.
Outcome run_command(const std::vector<std::string> &command, double limit = 60,
                    const std::function<bool(const std::string &)> &watch = {},
                    const std::vector<int> &signals = {SIGINT}, double spacing = 0.1);

// kivhost with these arguments; a plan goes to no results database unless the test names one.
Outcome run_kivhost(const std::vector<std::string> &args, double limit = 60,
                    const std::function<bool(const std::string &)> &watch = {},
                    const std::vector<int> &signals = {SIGINT}, double spacing = 0.1);

// A bash script, its stdout read to the end.
Outcome run_shell(const std::string &script, double limit = 60);

// kivhost on a pseudo-terminal, as a person runs it; NO_COLOR set when `no_color` is.
struct TerminalRun {
    int status = 0;
    std::string out;
};
TerminalRun run_on_terminal(const std::vector<std::string> &args, bool no_color = false);

bool contains(const std::string &text, const std::string &part);
// The number that follows `label` in `text`; -1 when there is no `label`.
double number_after(const std::string &text, const std::string &label);
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b);
nlohmann::json read_json(const std::string &path);
std::string sha256sum(const std::string &path);
bool has(const std::vector<std::string> &lines, const std::string &line);
// What a real JUnit consumer (junitparser) reads from a file: "kind|..." lines.
std::vector<std::string> junit_facts(const std::string &path);
bool xml_well_formed(const std::string &path);
// An XPath number of an XML file, through xmllint.
double xpath_number(const std::string &path, const std::string &expression);

// A profile of one accelerometer; `signal` is the inline table of its signal.
std::string one_accelerometer(const std::string &signal);

// The board-test parameters under which the default phone's accelerometer passes.
extern const std::vector<std::string> kAccLimits;

// A phone whose accelerometer reads a constant 2 m/s² high (stuck, and out of its board
// limits), a hall sensor and a gyroscope that never reports.
extern const char *const kLineCheckProfile;
// Its plan: every outcome, a board test, a judged stream.
extern const char *const kLineCheckPlan;

// Files for one test in a directory of its own.
class KivhostFiles : public TempFiles {};
