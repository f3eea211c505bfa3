// kivhost plan: plans with their reports, JUnit files, signals and closed outputs.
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

// The fixtures here add nothing to KivhostFiles. They only group the tests under a suite name, and
// the tests get dir_ and write() from the base class.
class KivhostPlan : public KivhostFiles {};

// Counts the items from the plan's own text, so the tests that use it need no edit when an item is
// added to the plan. rfind with position 0 is a starts-with test, so only a header in the first
// column counts, one per line. A file that cannot be opened gives 0.
size_t plan_item_count() {
    std::ifstream in(kSource + "/plans/phone.toml");
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind("[[item]]", 0) == 0;
    return n;
}

TEST_F(KivhostPlan, DefaultPlanPassesAndReportsEveryItem) {
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--report", report, "--junit", junit}, 120);
    EXPECT_EQ(o.exit_code, 0) << o.out << o.err;
    size_t items = plan_item_count();
    EXPECT_TRUE(contains(o.out, std::to_string(items) + " items: " + std::to_string(items) +
                                    " passed, 0 failed, 0 errors, 0 not run")) << o.out;

    nlohmann::json j = read_json(report);
    // This stops the test on a wrong count, because the per-item checks below would say little
    // about a report with items lost or doubled.
    ASSERT_EQ(j["items"].size(), items);
    EXPECT_TRUE(j["passed"].get<bool>());
    for (const auto &item : j["items"]) {
        SCOPED_TRACE(item["name"].get<std::string>());
        EXPECT_EQ(item["outcome"], "PASS");
        EXPECT_TRUE(item["params"].contains("type"));
        EXPECT_EQ(item["params"]["delay"], "20");  // from the plan's defaults
        EXPECT_TRUE(item["status"].is_number_integer());
        // A duration of exactly zero would mean that the item was reported without being timed.
        EXPECT_GT(item["duration"].get<double>(), 0.0);
        EXPECT_FALSE(item["log"].empty());
        EXPECT_TRUE(item["log"][0].contains("level"));
        if (item["subcmd"] == "pcba") {
            // The size is asserted before the index is used: item is a const reference, and
            // nlohmann's operator[] on a const array does not check its bounds.
            ASSERT_EQ(item["results"].size(), 1u);
            EXPECT_EQ(item["results"][0]["subcmd"], "pcba");
        }
        if (item["subcmd"] == "kiv") {
            EXPECT_GT(item["stream"]["readings"].get<int>(), 100);
            // Equality holds only while every reading fits in the kept sample.
            // FastStreamReportIsBounded shows that sample capped at 1000, so a plan whose stream
            // gave more readings than that would break this line without any error in kivhost.
            EXPECT_EQ(item["results"].size(), item["stream"]["readings"].get<size_t>());
        }
    }

    std::ifstream in(junit);
    std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is matched as written, so it depends on the tests attribute standing directly
    // before failures, with one space between them.
    EXPECT_TRUE(contains(xml, "tests=\"" + std::to_string(items) + "\" failures=\"0\""));
    size_t cases = 0;
    // Counts opening tags only: a closing tag starts with "</", and the space after the name keeps
    // out longer element names. Each search starts one character past the last match, or it would
    // find the same tag for ever.
    for (size_t at = xml.find("<testcase "); at != std::string::npos; at = xml.find("<testcase ", at + 1)) ++cases;
    EXPECT_EQ(cases, items);
}

TEST_F(KivhostPlan, DeadGyroscopeFailsExactlyTheGyroscopeItems) {
    std::string report = dir_ + "/report.json";
    Outcome o = run_kivhost({"plan", kSource + "/plans/phone.toml", "--device",
                             kSource + "/profiles/dead-gyroscope.toml", "--report", report, "-q"},
                            120);
    // Exit code 1 means that the plan ran and some item did not pass. That sets it apart from 2
    // for refused arguments and 3 for output that cannot be written, which other tests here
    // expect.
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
    nlohmann::json j = read_json(report);
    size_t gyroscope_items = 0;
    for (const auto &item : j["items"]) {
        // An item counts as a gyroscope's by the "gyr" prefix of its type parameter, so longer
        // spellings of the type match too. The flag is then both added to the count as 0 or 1 and
        // negated to give the expected verdict.
        bool gyroscope = item["params"]["type"].get<std::string>().rfind("gyr", 0) == 0;
        gyroscope_items += gyroscope;
        EXPECT_EQ(item["passed"].get<bool>(), !gyroscope) << item["name"];
    }
    // Without this, a plan with no gyroscope item would satisfy the loop while proving nothing
    // about which items fail.
    EXPECT_GT(gyroscope_items, 0u);
}


class KivhostReports : public KivhostFiles {};

// Runs one plan whose five items end in four different ways, then checks the same results three
// times: on the console, in the JUnit file and in the JSON report. A change to an outcome's
// wording or to a measurement's form usually has to be made in all three parts.
TEST_F(KivhostReports, EveryOutcomeWithItsJunitFormAndMeasurements) {
    std::string profile = write("line.toml", kLineCheckProfile), plan = write("plan.toml", kLineCheckPlan);
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    Outcome o = run_kivhost({"plan", plan, "--device", profile, "--report", report, "--junit", junit,
                             "--serial", "SN-42", "--operator", "ana", "--station", "ST-9"}, 60);
    EXPECT_EQ(o.exit_code, 1) << o.out << o.err;  // the module stuck in the gyroscope's test
    EXPECT_TRUE(contains(o.out, "5 items: 1 passed, 2 failed, 1 error, 1 not run")) << o.out;
    // Only z carries the cross: 11.78 lies above its upper limit of 10.3, while x and y are 0 and
    // lie within -0.5 to 0.5.
    EXPECT_TRUE(contains(o.out, "Acc: x = 0.00000 [-0.50000, 0.50000], y = 0.00000 [-0.50000, 0.50000], "
                                "z = 11.78000 ✗ [9.30000, 10.30000] m/s²")) << o.out;

    // Each fact is one string with its fields joined by "|". For a case these are its name, the
    // form of its result, the type and the message, and fields with no value stay empty, as in
    // "pass||".
    std::vector<std::string> facts = junit_facts(junit);
    std::string joined;
    for (const std::string &f : facts) joined += f + "\n";
    // The joined facts serve two ends: they are printed with any failure below, and they are
    // searched where a message holds a measured figure that differs from run to run.
    SCOPED_TRACE(joined);
    EXPECT_TRUE(has(facts, "case|acc board|failure|FAIL|z = 11.78000 outside [9.30000, 10.30000] m/s²"));
    EXPECT_TRUE(has(facts, "case|hall board|pass||"));
    EXPECT_TRUE(has(facts, "case|gyro board|error|ERROR|no answer from module_run within 0.50 s"));
    EXPECT_TRUE(has(facts, "case|mag board|skipped||not run"));
    EXPECT_TRUE(contains(joined, "case|acc stream|failure|FAIL|sensor stuck: all "));
    // The measured rate before " below" is left out because it varies. The closing newline pins
    // the z.mean part to the end of its fact, so nothing may follow it in the message.
    EXPECT_TRUE(contains(joined, " below 80.00000 Hz; z.mean = 11.78000 outside [9.70000, 9.90000] m/s²\n"));
    EXPECT_TRUE(has(facts, "caseprop|acc board|z|z = 11.78000 outside [9.30000, 10.30000] m/s²"));
    // The failing item was tried three times, and the values of an attempt are kept under a name
    // with its number, even a value that was inside its limits.
    EXPECT_TRUE(has(facts, "caseprop|acc board|attempt 3: x|x = 0.00000 inside [-0.50000, 0.50000] m/s²"));
    EXPECT_TRUE(contains(joined, "caseprop|acc stream|rate|rate = "));
    EXPECT_TRUE(has(facts, "prop|serial|SN-42"));
    EXPECT_TRUE(has(facts, "prop|station|ST-9"));  // the option overrides the plan's
    EXPECT_TRUE(has(facts, "prop|line|L7"));
    EXPECT_TRUE(has(facts, "prop|operator|ana"));
    // The hashes are computed again from the files used in this run, so the report must identify
    // the exact module, profile and plan, not merely their paths.
    EXPECT_TRUE(has(facts, "prop|module_sha256|" + sha256sum(KIV_MODULE_PATH)));
    EXPECT_TRUE(has(facts, "prop|device_sha256|" + sha256sum(profile)));
    EXPECT_TRUE(has(facts, "prop|plan_sha256|" + sha256sum(plan)));
    ASSERT_FALSE(facts.empty());
    // The buffer is zeroed and its last byte withheld from gethostname, which need not terminate a
    // name it has to cut short. The string therefore ends within the array whatever the length of
    // the name.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // The four numbers are the tests, failures, errors and skipped cases: 5, 2, 1 and 1. They
    // agree with the console line above, where the item not run is the skipped one.
    EXPECT_TRUE(contains(facts[0], "suite|line check|5|2|1|1|" + std::string(host) + "|20")) << facts[0];

    nlohmann::json j = read_json(report);
    std::vector<std::string> outcomes;
    for (const auto &item : j["items"]) outcomes.push_back(item["outcome"]);
    // The order is that of the plan, which is why the indices below work: item 0 is the
    // accelerometer's board test and item 2 its stream.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"FAIL", "PASS", "FAIL", "ERROR", "NOT RUN"}));
    const auto &acc = j["items"][0]["measurements"];
    EXPECT_EQ(acc["sensor"], "Acc");
    ASSERT_EQ(acc["attempts"].size(), 3u);  // every attempt, not only the last
    // The whole object is compared, so a field added to a reported value, or one renamed, fails
    // here even when the figures are right.
    EXPECT_EQ(acc["reported"][2], nlohmann::json::parse(R"({"name":"z","value":11.78,"low":9.3,"high":10.3,)"
                                                        R"("low_missing":false,"high_missing":false,"unit":"m/s²","inside":false,"marginal":false})"));
    const auto &stream = j["items"][2]["measurements"];
    EXPECT_EQ(stream["stream"][0]["name"], "rate");
    // This is the same 80 Hz bound that the JUnit message names, here as a number beside its
    // verdict.
    EXPECT_EQ(stream["stream"][0]["low"], 80.0);
    EXPECT_FALSE(stream["stream"][0]["inside"].get<bool>());
    const auto &id = j["identity"];
    EXPECT_EQ(id["module"]["sha256"], sha256sum(KIV_MODULE_PATH));
    EXPECT_EQ(id["device"]["sha256"], sha256sum(profile));
    EXPECT_EQ(id["plan"]["sha256"], sha256sum(plan));
    EXPECT_EQ(id["descriptor"]["name"], "Sensor");
    EXPECT_EQ(id["hostname"], host);
    EXPECT_EQ(id["serial"], "SN-42");
    // substr(8) drops "kivhost " from the printed version. The rest is then cut to the length of
    // the reported version, which leaves the line's end out of the comparison.
    EXPECT_EQ(id["kivhost_version"], run_kivhost({"--version"}).out.substr(8, std::string::npos).substr(0, id["kivhost_version"].get<std::string>().size()));
    // The times are compared as text. That gives the order in time only while both are written in
    // one fixed-width form in UTC, with the largest unit first.
    EXPECT_LE(id["started_at"].get<std::string>(), id["ended_at"].get<std::string>());
    EXPECT_EQ(id["started_at"].get<std::string>().back(), 'Z');
}

TEST_F(KivhostReports, InterruptedItemIsMarkedAndTheRestNotRun) {
    // The first item would run for 30 seconds, so there is ample time to interrupt it, and the
    // second exists only to be left unstarted.
    std::string plan = write("plan.toml", "[[item]]\nname = \"long stream\"\nsubcmd = \"kiv\"\nseconds = 30\n"
                                          "[item.params]\ntype = \"acc\"\ndelay = 20\n\n"
                                          "[[item]]\nname = \"after\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"acc\"\n");
    std::string report = dir_ + "/report.json", junit = dir_ + "/junit.xml";
    // The interrupt waits until the output shows "subcmd=kiv". Sent earlier, it could arrive
    // before the first item had begun, and that item would not then be reported as interrupted.
    Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit, "--log-level", "3"}, 20,
                            [](const std::string &out) { return contains(out, "subcmd=kiv"); });
    // 130 is 128 plus 2, the number of SIGINT, the shell's convention for a process ended by a
    // signal.
    EXPECT_EQ(o.exit_code, 130) << o.out << o.err;
    // The console counts the interrupted item on its own, not among the errors, while the JUnit
    // file below has no such category and counts it as an error.
    EXPECT_TRUE(contains(o.out, "2 items: 0 passed, 0 failed, 0 errors, 1 not run, 1 interrupted")) << o.out;
    std::vector<std::string> facts = junit_facts(junit);
    EXPECT_TRUE(has(facts, "case|long stream|error|INTERRUPTED|interrupted"));
    EXPECT_TRUE(has(facts, "case|after|skipped||not run"));
    // The suite's totals: the interrupted item is an error, the one never run skipped.
    ASSERT_FALSE(facts.empty());
    // The plan gives no name of its own, and the suite is called "plan", like the file without its
    // extension. The prefix test leaves out the fields after the counts, which depend on the
    // machine and the time.
    EXPECT_EQ(facts[0].rfind("suite|plan|2|0|1|1|", 0), 0u) << facts[0];
    nlohmann::json j = read_json(report);
    EXPECT_EQ(j["items"][0]["outcome"], "INTERRUPTED");
    EXPECT_EQ(j["items"][1]["outcome"], "NOT RUN");
}

TEST_F(KivhostReports, QuietLeavesOnlyResultsTheTableAndTheStatus) {
    Outcome run = run_kivhost({"run", "pcba", "type=acc", "delay=20", "z_min_limit=9", "z_max_limit=11", "-q"});
    // "[3] " is how a log line of level 3 begins, and "[1/1]" below is an item's progress line.
    // Quiet mode must drop both and keep the results, the table and the status.
    EXPECT_FALSE(contains(run.out, "[3] ")) << run.out;
    EXPECT_TRUE(contains(run.out, "result pcba: Acc: ")) << run.out;
    EXPECT_TRUE(contains(run.out, "measured: z = ")) << run.out;
    EXPECT_TRUE(contains(run.out, "status: -1")) << run.out;  // x and y limits not given: 0
    std::string plan = write("plan.toml", "[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\n[item.params]\ntype = \"acc\"\n");
    Outcome o = run_kivhost({"plan", plan, "-q"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_FALSE(contains(o.out, "[1/1]")) << o.out;
    EXPECT_FALSE(contains(o.out, "[3] ")) << o.out;
    EXPECT_TRUE(contains(o.out, "#  item")) << o.out;
    EXPECT_TRUE(contains(o.out, "1 item: 1 passed, 0 failed, 0 errors, 0 not run")) << o.out;
}

TEST_F(KivhostReports, ColourOnlyOnATerminalAndNeverWithNoColor) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"acc\"\n"
                                          "z_min_limit = 9\nz_max_limit = 11\nx_min_limit = -1\nx_max_limit = 1\n"
                                          "y_min_limit = -1\ny_max_limit = 1\n");
    // "\033[32m" turns the terminal's text green and "\033[0m" resets it. Finding the reset
    // straight after the word shows that the colour does not run on into the rest of the line.
    EXPECT_TRUE(contains(run_on_terminal({"plan", plan}).out, "\033[32mPASS\033[0m"));
    std::string plain = run_on_terminal({"plan", plan}, true).out;
    // PASS is looked for first, so that the missing colour on the next line cannot be explained by
    // missing output.
    EXPECT_TRUE(contains(plain, "PASS")) << plain;
    EXPECT_FALSE(contains(plain, "\033[32m")) << plain;
    // No terminal is attached here, and the search is for the start of any such sequence, not only
    // for green.
    Outcome piped = run_kivhost({"plan", plan});
    EXPECT_FALSE(contains(piped.out, "\033[")) << piped.out;
}

// Two board tests, then a stream long enough to be ended from outside.
const char kTwoBoardTestsAndAStream[] =
    "[defaults]\ndelay = 20\nx_min_limit = -100\nx_max_limit = 100\ny_min_limit = -100\n"
    "y_max_limit = 100\nz_min_limit = -100\nz_max_limit = 100\n"
    "[[item]]\nname = \"acc board\"\nsubcmd = \"pcba\"\nparams = { type = \"acc\" }\n"
    "[[item]]\nname = \"mag board\"\nsubcmd = \"pcba\"\nparams = { type = \"mag\" }\n"
    "[[item]]\nname = \"acc stream\"\nsubcmd = \"kiv\"\nseconds = 60\nparams = { type = \"acc\" }\n";

class KivhostSignals : public KivhostFiles {};

// A run killed outright (no handler runs) leaves both reports whole, holding every item
// finished by then: each item's report is renamed into place before its line is shown.
TEST_F(KivhostSignals, AKillLeavesTheLastFinishedItemsReportsWhole) {
    // The stream lasts 60 seconds, so the plan cannot finish by itself before a kill arrives.
    std::string plan = write("plan.toml", kTwoBoardTestsAndAStream);
    struct Case {
        std::string shown;  // killed once the terminal shows this
        // The number of leading items that the report must hold as passed at the moment of the
        // kill.
        size_t finished;
    } cases[] = {{"[1/3] acc board: PASS", 1}, {"[2/3] mag board: PASS", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
        // Both cases use one path. Without the removal, a report left by the first case could be
        // read in the second as if the killed run had written it.
        std::remove(report.c_str());
        Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit}, 30,
                                [&](const std::string &out) { return contains(out, c.shown); }, {SIGKILL});
        // A process ended by SIGKILL has no exit code of its own, and -1 stands for that here.
        EXPECT_EQ(o.exit_code, -1) << o.out << o.err;
        nlohmann::json j = read_json(report);
        EXPECT_FALSE(j["finished"].get<bool>());
        // All three items are listed even when only one has finished: the report names the whole
        // plan from the start and fills in the outcomes as they come.
        ASSERT_EQ(j["items"].size(), 3u);
        // The comparison works in both directions. With finished at 1, item 0 must be PASS and
        // items 1 and 2 must not be; with 2, only item 2 must not be.
        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ(j["items"][i]["outcome"] == "PASS", i < c.finished) << j["items"][i];
        EXPECT_TRUE(xml_well_formed(junit));
    }
}

// However kivhost is ended during the stream, both reports parse, hold both finished board
// tests and say that the run did not finish.
TEST_F(KivhostSignals, EveryWayOfEndingLeavesValidReports) {
    std::string plan = write("plan.toml", kTwoBoardTestsAndAStream);
    struct Case {
        std::vector<int> signals;
        int exit_code;
        std::string stream_state;  // what the report says of the stream that was cut short; "" any
    };
    // A single signal gives 128 plus its number: SIGINT is 2, SIGTERM 15 and SIGHUP 1, hence 130,
    // 143 and 129.
    const Case cases[] = {
        {{SIGINT}, 130, "answered"},
        {{SIGTERM}, 143, "answered"},
        {{SIGHUP}, 129, "answered"},
        {{SIGINT, SIGINT}, 130, ""},  // the second quits at once, during the stop or after it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exit_code);
        std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
        // In spite of its words, "run kiv finished" does not mark the end of the stream. It shows
        // while the 60 second item is still going, so the signals sent on it cut the item short,
        // and the module's answer is already in, which is why the state is "answered".
        Outcome o = run_kivhost({"plan", plan, "--report", report, "--junit", junit, "--log-level", "3"}, 30,
                                [](const std::string &out) { return contains(out, "run kiv finished"); },
                                c.signals);
        EXPECT_EQ(o.exit_code, c.exit_code) << o.out << o.err;
        nlohmann::json j = read_json(report);
        EXPECT_FALSE(j["finished"].get<bool>());
        EXPECT_FALSE(j["passed"].get<bool>());
        ASSERT_EQ(j["items"].size(), 3u);
        EXPECT_EQ(j["items"][0]["outcome"], "PASS");
        EXPECT_EQ(j["items"][1]["outcome"], "PASS");
        if (!c.stream_state.empty()) {
            EXPECT_EQ(j["items"][2]["state"], c.stream_state);
        }
        EXPECT_NE(j["items"][2]["outcome"], "PASS");
        // With two signals the second may quit before the stop is complete, so the flags and the
        // log lines of an orderly stop can be demanded only after a single one.
        if (c.signals.size() == 1) {
            EXPECT_TRUE(j["items"][2]["interrupted"].get<bool>());
            EXPECT_TRUE(j["interrupted"].get<bool>());
            // The stream was stopped and the module deinitialised before the reports were final.
            EXPECT_TRUE(contains(j["items"][2]["log"].dump(), "module stop finished"));
            // The stop belongs to the item and is logged there, while the deinitialisation belongs
            // to the whole session and has a log of its own. dump() turns the log into text, so
            // the search does not depend on the shape of an entry.
            EXPECT_TRUE(contains(j["session_log"].dump(), "module deinit finished")) << j["session_log"];
        }
        // The XPath counts below mean something only for a document that parses, so the test stops
        // here if it does not.
        ASSERT_TRUE(xml_well_formed(junit));
        EXPECT_EQ(xpath_number(junit, "count(//testcase)"), 3);
        // Cut short is no verdict of the module's: an error, not a failure.
        EXPECT_EQ(xpath_number(junit, "count(//testcase[error])"), 1);
        EXPECT_EQ(xpath_number(junit, "count(//testcase[failure])"), 0);
        EXPECT_EQ(xpath_number(junit, "count(//property[@name=\"finished\"][@value=\"false\"])"), 1);
        // ls -A lists hidden entries without "." and "..", and grep succeeds when one starts with
        // a dot. The status of the pipeline is that of grep, so 0 means that a hidden file is
        // still there, and the comparison must come out false.
        EXPECT_EQ(std::system(("ls -A '" + dir_ + "' | grep -q '^\\.'").c_str()) == 0, false)
            << "a temporary file was left behind";
    }
}

TEST_F(KivhostSignals, ClosedStdoutStopsTheOutputNotThePlan) {
    // The 12 characters of "seconds = 60" are replaced, which shortens the stream so that the plan
    // can run to its end. The sizeof less one leaves the array's closing null out of the string.
    // The offset is found in a second copy of the same text, so it fits the first.
    std::string plan = write("plan.toml", std::string(kTwoBoardTestsAndAStream, sizeof kTwoBoardTestsAndAStream - 1)
                                              .replace(std::string(kTwoBoardTestsAndAStream).find("seconds = 60"), 12,
                                                       "seconds = 1"));
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    // head leaves after one line and closes the pipe, so kivhost's later writes fail while the
    // plan still runs. PIPESTATUS[0] returns kivhost's own status; the plain status of the
    // pipeline would be head's. It is a bash array, so run_shell has to use a shell that has it.
    Outcome o = run_shell("'" + kKivhost + "' plan '" + plan + "' --report '" + report + "' --junit '" +
                          junit + "' | head -1; exit ${PIPESTATUS[0]}");
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
    nlohmann::json j = read_json(report);
    EXPECT_TRUE(j["finished"].get<bool>());
    EXPECT_TRUE(j["passed"].get<bool>());
    // Readings from the last item show that the plan went on after its output was closed.
    EXPECT_GT(j["items"][2]["stream"]["readings"].get<int>(), 10);
    EXPECT_TRUE(xml_well_formed(junit));
}

// A standard output that cannot be written is a failure, told once the plan has finished and
// its report is whole; a closed pipe above is not.
TEST_F(KivhostSignals, StdoutThatCannotBeWrittenExits3) {
    std::string plan = write("plan.toml", std::string(kTwoBoardTestsAndAStream).replace(
                                              std::string(kTwoBoardTestsAndAStream).find("seconds = 60"), 12,
                                              "seconds = 0.5"));
    std::string report = dir_ + "/r.json";
    const std::string full = "No space left on device";
    struct Case {
        std::string command;
        int exit_code;
    };
    const Case cases[] = {
        {"run pcba type=acc", 3},
        {"run pcba type=acc z_min_limit=50 z_max_limit=60", 3},  // a failed test fails with 3 as well
        {"run kiv type=acc delay=5 --seconds 0.5", 3},
        {"plan '" + plan + "' --report '" + report + "'", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The order of the redirections matters. Standard error is first joined to the captured
        // output, and only then does standard output move to /dev/full, where each write fails for
        // lack of space. Swapped, both would go to /dev/full and the message would be lost.
        Outcome o = run_shell("'" + kKivhost + "' " + c.command + " 2>&1 >/dev/full");
        EXPECT_EQ(o.exit_code, c.exit_code) << o.out;
        // Equality with the whole text also shows that the failure is told once, not for each line
        // that could not be written.
        EXPECT_EQ(o.out, "kivhost: cannot write standard output: " + full + "\n");
    }
    // Only the last command writes this report, so it is read after the loop. It must be finished
    // and passed although kivhost itself returned 3.
    nlohmann::json j = read_json(report);
    EXPECT_TRUE(j["finished"].get<bool>());
    EXPECT_TRUE(j["passed"].get<bool>());
    EXPECT_GT(j["items"][2]["stream"]["readings"].get<int>(), 10);
}

TEST_F(KivhostPlan, ReportThatCannotBeWrittenExits3) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n");
    for (const char *option : {"--report", "--junit"}) {
        // /dev/full can be opened but refuses each write, so the failure comes from writing the
        // report and not from opening it.
        Outcome o = run_kivhost({"plan", plan, option, "/dev/full", "-q"});
        EXPECT_EQ(o.exit_code, 3) << option << o.err;
        // The message names the kind of file, not the option, so the expected word is worked out
        // from the option.
        std::string what = std::string(option) == "--report" ? "report" : "JUnit report";
        EXPECT_EQ(o.err, "kivhost: cannot write " + what + " '/dev/full': No space left on device\n");
    }
}

// A fast stream keeps its figures over every reading but a bounded sample of them.
TEST_F(KivhostPlan, FastStreamReportIsBounded) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"fast\"\nsubcmd = \"kiv\"\nseconds = 1\n"
                                          "params = { type = \"mag\" }\n");
    std::string report = dir_ + "/r.json";
    Outcome o = run_kivhost({"plan", plan, "--report", report, "-q"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    // The item is copied out of the parsed document, which is a temporary and is gone at the end
    // of this statement. A reference would be left dangling.
    nlohmann::json item = read_json(report)["items"][0];
    uint64_t readings = item["stream"]["readings"].get<uint64_t>();
    // The stream must be well past the limit of 1000, or the checks below would not show any cut.
    // It also keeps the unsigned subtraction of 1000 from wrapping round.
    ASSERT_GT(readings, 2000u);
    EXPECT_EQ(item["results"].size(), 1000u);
    EXPECT_EQ(item["results_total"].get<uint64_t>(), readings);
    // Kept and omitted results add up to the total: 2500 readings would give 1000 kept and 1500
    // omitted.
    EXPECT_EQ(item["results_omitted"].get<uint64_t>(), readings - 1000);
    EXPECT_EQ(item["log"].size(), 1000u);
    // The log has lines besides those of the readings, so its total must be larger than their
    // number, although it is cut to the same 1000 entries.
    EXPECT_GT(item["log_total"].get<uint64_t>(), readings);
}

TEST_F(KivhostPlan, NamesThatXmlCannotCarryStayWellFormed) {
    // Names are printable text; a sub-command passed on raw may hold any character.
    std::string plan = write("plan.toml", "[[item]]\nname = \"odd \\uFFFE \\uFFFF <&>\"\n"
                                          "subcmd = \"pcbx \\u0007 \\u0000\"\nallow_unknown_params = true\n");
    std::string report = dir_ + "/r.json", junit = dir_ + "/j.xml";
    Outcome o = run_kivhost({"plan", plan, "--no-db", "--report", report, "--junit", junit, "-q"});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    ASSERT_TRUE(xml_well_formed(junit));
    EXPECT_EQ(xpath_number(junit, "count(//testcase[failure])"), 1);
    // XML 1.0 has no place for U+FFFE, U+FFFF or most control characters, even as references,
    // whereas JSON can carry them. The JSON report must therefore keep the name exactly, here as
    // its UTF-8 bytes.
    EXPECT_EQ(read_json(report)["items"][0]["name"], "odd \xEF\xBF\xBE \xEF\xBF\xBF <&>");
    // The null is added as a string of one character, because a literal is read only up to its
    // first null and the comparison would lose it.
    EXPECT_EQ(read_json(report)["items"][0]["subcmd"], "pcbx \x07 " + std::string(1, '\0'));
}

}  // namespace

namespace {

class KivhostOutputs : public KivhostFiles {};

// No output of any command may take the place of the results database (given or the default
// one, with its -wal and -shm files) or of an input: each is refused before anything runs, and
// the history is as it was.
TEST_F(KivhostOutputs, NoOutputNamesTheDatabaseOrAnInput) {
    const std::string d = dir_ + "/";
    std::string plan = write("plan.toml", "[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\nparams = { type = \"acc\" }\n");
    std::string db = d + "hist.sqlite";
    ASSERT_EQ(run_kivhost({"plan", plan, "--db", db, "-q"}).exit_code, 0);
    // The hash is taken after the run that created the history, so any later write to the file, by
    // whichever command, shows up at the end.
    std::string history = sha256sum(db);
    std::string home_db = test_data_home() + "/kivhost/results.sqlite";
    ASSERT_EQ(run_command({kKivhost, "plan", plan, "-q"}).exit_code, 0);  // the default database
    std::string home_history = sha256sum(home_db);
    // The path to record to is set inside the plan here, not by an option, so the refusal has to
    // come from reading the plan, and its message gives the position in that file.
    std::string record = write("record.toml", "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = 1\nrecord = \"" +
                                                  home_db + "\"\nparams = { type = \"acc\" }\n");
    std::string profile = write("p.toml", one_accelerometer("{ value = [0, 0, 9.8] }"));
    ASSERT_EQ(mkdir((d + "bench").c_str(), 0700), 0);
    // import-log names its output phone.toml in the folder given, so a log that already has this
    // name in that folder would be overwritten by its own import.
    std::string log_in_bench = write("bench/phone.toml", "from sensor(Acc) received data: x=1.00000, y=2.00000, z=3.00000\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The cases cover one path given twice, the -wal and -shm companions, a second spelling
    // through "./", the default database when no option names one, and the inputs. Each message
    // quotes the paths as they were typed, so the expected text keeps "./" as well.
    const Case cases[] = {
        {{"plan", plan, "--db", db, "--report", db}, "--report '" + db + "' and --db '" + db + "' name the same file"},
        {{"plan", plan, "--db", db, "--junit", db + "-wal"}, "--junit '" + db + "-wal' and --db '" + db + "' name the same file"},
        {{"plan", plan, "--db", db, "--log-file", d + "./hist.sqlite"},
         "--log-file '" + d + "./hist.sqlite' and --db '" + db + "' name the same file"},
        {{"plan", plan, "--report", home_db}, "--report '" + home_db + "' and the results database '" + home_db + "' name the same file"},
        {{"plan", plan, "--junit", home_db + "-shm"},
         "--junit '" + home_db + "-shm' and the results database '" + home_db + "' name the same file"},
        {{"plan", record}, record + ":1:1: record '" + home_db + "' of item 's' and the results database '" + home_db +
                               "' name the same file"},
        {{"plan", plan, "--db", db, "--report", plan}, "--report '" + plan + "' and the plan '" + plan + "' name the same file"},
        {{"plan", plan, "--device", profile, "--no-db", "--log-file", profile},
         "--log-file '" + profile + "' and the device profile '" + profile + "' name the same file"},
        {{"run", "pcba", "type=acc", "--device", profile, "--log-file", profile},
         "--log-file '" + profile + "' and the device profile '" + profile + "' name the same file"},
        {{"limits", "--from-passing", "--db", db, "--write-plan", db}, "--write-plan '" + db + "' and --db '" + db + "' name the same file"},
        {{"limits", "--from-passing", "--write-plan", home_db},
         "--write-plan '" + home_db + "' and the results database '" + home_db + "' name the same file"},
        {{"report", "--html", db + "-wal", "--db", db}, "--html '" + db + "-wal' and --db '" + db + "' name the same file"},
        {{"report", "--html", db, "--db", db}, "--html '" + db + "' and --db '" + db + "' name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", home_db},
         "--record '" + home_db + "' and the results database '" + home_db + "' name the same file"},
        {{"report", "--html", home_db, d + "r.json"},
         "--html '" + home_db + "' and the results database '" + home_db + "' name the same file"},
        {{"import-log", log_in_bench, "-o", d + "bench"},
         "'" + d + "bench/phone.toml' and the log '" + log_in_bench + "' name the same file"},
    };
    for (const Case &c : cases) {
        Outcome o = run_command(with({kKivhost}, c.args));
        EXPECT_EQ(o.exit_code, 2) << c.err << "\n" << o.err;
        EXPECT_EQ(o.err, "kivhost: " + c.err + "\n");
        // Nothing on standard output shows that the refusal came before any item was announced.
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(sha256sum(db), history);
    EXPECT_EQ(sha256sum(home_db), home_history);
    // The log starts with "from", so its first character is still f. Had the file been emptied for
    // writing, get() would return end of file.
    EXPECT_EQ(std::ifstream(log_in_bench).get(), 'f');
}

}  // namespace

namespace {

// Every file kivhost keeps (the spool beside the database) is one no output may name, by any
// name the output is written under: each repeat's numbered one, or where a link leads, a link
// to a file not yet made included.
TEST_F(KivhostOutputs, NoOutputNamesAKeptFileByAnyNameItIsWrittenUnder) {
    const std::string d = dir_ + "/";
    // The plan is called plan-1.toml because that is the name --repeat gives to the first of the
    // numbered files for plan.toml, so the clash appears only once the numbers are added.
    write("plan-1.toml", "[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\nparams = { type = \"acc\" }\n");
    std::string spool = test_data_home() + "/kivhost/spool.sqlite";
    // The spool is only a text file here. The refusal must rest on its name, and the same text at
    // the end shows that nothing wrote to it.
    ASSERT_EQ(std::system(("mkdir -p '" + test_data_home() + "/kivhost' && printf 'runs' > '" + spool + "'").c_str()), 0);
    // The link points to a file that does not exist yet, so comparing existing files would find no
    // clash. Its target is relative and therefore lies beside the link, in dir_.
    ASSERT_EQ(symlink("a.sqlite", (d + "lnk.jsonl").c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // With --repeat 2 an output gets "-1" and "-2" before its extension: soak.sqlite meets the
    // database as soak-1.sqlite in the first round, and y.json meets the log file as y-2.json only
    // in the second.
    const Case cases[] = {
        {{"plan", "plan-1.toml", "--no-db", "--report", spool},
         "--report '" + spool + "' and the spool '" + spool + "' name the same file"},
        {{"plan", "plan-1.toml", "--db", "postgresql://kiv@/st?host=/nonexistent", "--events", spool + "-wal"},
         "--events '" + spool + "-wal' and the spool '" + spool + "' name the same file"},
        {{"limits", "--from-passing", "--write-plan", spool},
         "--write-plan '" + spool + "' and the spool '" + spool + "' name the same file"},
        {{"report", "--html", spool, "--db", "x.sqlite"}, "--html '" + spool + "' and the spool '" + spool + "' name the same file"},
        {{"run", "kiv", "type=acc", "--seconds", "1", "--record", spool + "-shm"},
         "--record '" + spool + "-shm' and the spool '" + spool + "' name the same file"},
        {{"plan", "plan-1.toml", "--db", "soak-1.sqlite", "--report", "soak.sqlite", "--repeat", "2"},
         "--report 'soak.sqlite' and --db 'soak-1.sqlite' name the same file (as 'soak-1.sqlite' with --repeat)"},
        {{"plan", "plan-1.toml", "--no-db", "--junit", "plan.toml", "--repeat", "2"},
         "--junit 'plan.toml' and the plan 'plan-1.toml' name the same file (as 'plan-1.toml' with --repeat)"},
        {{"plan", "plan-1.toml", "--no-db", "--log-file", "y-2.json", "--report", "y.json", "--repeat", "2"},
         "--log-file 'y-2.json' and --report 'y.json' name the same file (as 'y-2.json' with --repeat)"},
        {{"plan", "plan-1.toml", "--db", "a.sqlite", "--events", "lnk.jsonl"},
         "--events 'lnk.jsonl' and --db 'a.sqlite' name the same file"},
    };
    for (const Case &c : cases) {
        // The shell changes into dir_ so that the bare file names resolve there. The program
        // arrives as $0 and its arguments as "$@", so the shell does not split or interpret them,
        // and exec makes the exit code kivhost's own.
        Outcome o = run_command(with({"/bin/sh", "-c", "cd '" + dir_ + "' && exec \"$0\" \"$@\"", kKivhost}, c.args));
        EXPECT_EQ(o.exit_code, 2) << c.err << "\n" << o.err;
        EXPECT_EQ(o.err, "kivhost: " + c.err + "\n");
        EXPECT_EQ(o.out, "");
    }
    EXPECT_EQ(contents(spool), "runs");
    // The name is both the database and the target of the link, so its absence shows that neither
    // was opened for writing.
    EXPECT_FALSE(std::filesystem::exists(d + "a.sqlite")) << "the link was written through";
    EXPECT_FALSE(std::filesystem::exists(d + "soak-1.sqlite"));
}

// Texts from a plan reach the terminal, and later the database's tables, as text: an escape in
// them neither sets the terminal's title nor clears its screen. A plan's names are refused with
// one at load; a sub-command passed on raw and a database an older kivhost wrote may hold one.
TEST_F(KivhostReports, EscapesInNamesAreShownNotObeyed) {
    // The plan's text holds the TOML escape, which becomes a real escape character followed by
    // "[2J", the sequence that clears a screen, once the plan is read.
    std::string plan = write("plan.toml", "name = \"esc\"\n[[item]]\nname = \"acc\"\nsubcmd = \"cal \\u001b[2J\"\n"
                                          "allow_unknown_params = true\n");
    std::string db = dir_ + "/h.sqlite";
    Outcome o = run_kivhost({"plan", plan, "--db", db});
    ASSERT_EQ(o.exit_code, 1) << o.err;
    EXPECT_FALSE(contains(o.out, "\x1b") || contains(o.out, "\x07")) << o.out;
    EXPECT_TRUE(contains(o.out, "cal \\x1b[2J")) << o.out;
    // The names are put into the database directly, past the check made when a plan is loaded.
    // char(27) is the escape and char(7) the bell, which together frame a sequence that sets a
    // terminal's title.
    std::string names = "UPDATE runs SET plan_name = 'e' || char(27) || ']0;OWNED' || char(7) || 'sc'; "
                        "UPDATE items SET name = 'acc ' || char(27) || '[2J';";
    ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + names + "\"").c_str()), 0);
    o = run_kivhost({"stats", "--db", db});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_FALSE(contains(o.out, "\x1b") || contains(o.out, "\x07")) << o.out;
    // The control characters appear as the visible text \x1b and \x07, and the rest of each name
    // is unchanged.
    EXPECT_TRUE(contains(o.out, "e\\x1b]0;OWNED\\x07sc: acc \\x1b[2J")) << o.out;
    // A plan the database has not is a typo, not an empty history.
    write("phone.toml", "name = \"phone\"\n[[item]]\nname = \"cal\"\nsubcmd = \"calibration\"\nparams = { type = \"acc\" }\n");
    // This run must follow the UPDATE, which has no WHERE and would have renamed it too. The
    // database then holds two plans, the renamed one and "phone".
    ASSERT_EQ(run_kivhost({"plan", dir_ + "/phone.toml", "--db", db, "-q"}).exit_code, 0);
    for (const char *command : {"stats", "limits"}) {
        std::vector<std::string> args{command, "--db", db, "--plan", "phnoe"};
        if (std::string(command) == "limits") args.push_back("--from-passing");
        o = run_kivhost(args);
        EXPECT_EQ(o.exit_code, 2) << command;
        // The list of known plans is escaped like the table, so an error message cannot carry a
        // control sequence to the terminal either.
        EXPECT_EQ(o.err, "kivhost: --plan: no plan 'phnoe' in '" + db + "' (did you mean 'phone'?); its plans: "
                         "e\\x1b]0;OWNED\\x07sc, phone\n");
        EXPECT_EQ(o.out, "");
    }
}

}  // namespace

namespace {

// The open of a results file reads none of its pages: a damaged file is found by the append
// that touches the damage, and that run waits in the spool instead of holding the unit.
// `kivhost db check` reads every page; once the file is restored, `kivhost sync` hands the
// run on.
TEST_F(KivhostOutputs, DamagedDatabaseSendsTheRunToTheSpool) {
    std::string plan = write("plan.toml", "[[item]]\nname = \"baro\"\nsubcmd = \"pcba\"\n"
                                          "params = { type = \"bar\", min_limit = 1000, max_limit = 1020 }\n");
    std::string profile = write("p.toml", "[[sensor]]\nname = \"B\"\ntype = \"pressure\"\nsignal = { value = 1013 }\n");
    std::string db = dir_ + "/h.sqlite";
    // Ten runs are stored, and the count at the end rests on this number.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(run_kivhost({"plan", plan, "--device", profile, "--db", db, "-q"}).exit_code, 0);
    // The good copy is made before the damage and put back later, so the restored file has ten
    // runs and not the eleventh.
    ASSERT_EQ(std::system(("cp '" + db + "' '" + db + ".good'").c_str()), 0);
    Outcome o = run_kivhost({"db", "check", "--db", db});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, db + ": ok\n");
    {
        // The root page of the runs made no b-tree page: the open reads none of it, the
        // append does.
        Outcome root = run_shell("sqlite3 '" + db + "' \"SELECT rootpage FROM sqlite_master WHERE name = 'runs'\"");
        ASSERT_EQ(root.exit_code, 0) << root.err;
        // Opening for reading and writing keeps the contents; for writing alone it would empty the
        // file. The enclosing block matters too: leaving it closes the stream, so the byte is on
        // disk before the next command reads the file.
        std::fstream file(db, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers its pages from 1, so page n starts at (n - 1) * 4096 with its default
        // page size: root page 2 would start at byte 4096. stoll stops at the newline after the
        // number.
        file.seekp((std::stoll(root.out) - 1) * 4096);
        // The first byte of a b-tree page gives its kind, and 0xff is none of the valid values.
        // The table's root is never page 1, which holds the schema, so the file's header stays
        // intact.
        file << '\xff';
    }
    o = run_kivhost({"db", "check", "--db", db});
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_EQ(o.out.rfind(db + ": damaged\n  ", 0), 0u) << o.out;
    EXPECT_TRUE(contains(o.out, "\ncopy the runs it still holds with kivhost sync --from")) << o.out;

    o = run_kivhost({"plan", plan, "--device", profile, "--db", db, "--report", dir_ + "/r.json"});
    // The exit code speaks for the tested unit, which passed. The trouble with the database is
    // told on standard error only.
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::string spool = test_data_home() + "/kivhost/spool.sqlite";
    EXPECT_EQ(o.err, "kivhost: results database '" + db + "' is damaged (database disk image is malformed; run kivhost "
                     "db check --db '" + db + "'); the run waits in the spool '" + spool +
                     "' (1 run for this file; kivhost sync sends them)\n") << o.err;
    EXPECT_TRUE(read_json(dir_ + "/r.json")["passed"].get<bool>());

    // The -wal and -shm files belong to the damaged database and must go with it, or SQLite could
    // apply their contents to the restored file.
    ASSERT_EQ(std::system(("rm -f '" + db + "-wal' '" + db + "-shm' && mv '" + db + ".good' '" + db + "'").c_str()), 0);
    // No database is named here: the spool itself knows which file the waiting run was meant for.
    o = run_kivhost({"sync"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, "sent 1 run to '" + db + "'\n");
    // Ten runs from the restored copy and the one handed on from the spool make 11, so the run was
    // neither lost nor stored twice.
    EXPECT_EQ(run_shell("sqlite3 '" + db + "' 'SELECT count(*) FROM runs'").out, "11\n");
}

}  // namespace
