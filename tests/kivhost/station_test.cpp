// kivhost at a station, driven as an operator drives it: scans typed on standard input (a pipe,
// or a pseudo-terminal as a barcode scanner on a real terminal), the verdicts read back, the
// reports and database rows per serial; and the plan's slicing, repeats and event stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "pty_session.h"
#include "temp_files.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the built kivhost binary as a child process and judges it from outside, by exit code, both
// output streams, JSON reports and rows read back with sqlite3. A test writes its plans, profiles
// or settings into the fixture's folder, then hands drive() the arguments and a list of Steps,
// each saying what text to wait for and what to send then. KivhostStation supplies a plan, a
// report folder and a database for scanned units, and KivhostSlicing a three-item plan whose
// second item fails. The exit codes seen are 0, 1 for a failure or an alarm, 2 for refused input,
// 3 for an output that cannot be written, and 128 plus the signal number.
const std::string kKivhost = KIV_BIN_DIR "/kivhost";
// The profiles and plans of the source tree are used in place through this path, so a change to
// one of them can change the verdicts expected below.
const std::string kSource = KIV_SOURCE_DIR;

// An exact match, case included. An empty part is found in every text.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Every scan at once, then the end of input.
std::vector<Step> scans(const std::string &lines) { return {{"", lines, 0, true}}; }

// The limits are pasted after the type, so they land in [item.params]. They must be whole lines
// ending in a newline, since the next [[item]] header may follow directly. Nothing is escaped, so
// a name must hold no double quote.
std::string board_item(const std::string &name, const std::string &type, const std::string &limits) {
    return "[[item]]\nname = \"" + name + "\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"" + type + "\"\n" + limits;
}

// Shared by the accelerometer and gyroscope items: a phone lying still reads near 0 on x and y in
// both. Callers append the z limits, which differ because gravity shows on the accelerometer's z.
const std::string kAxes = "x_min_limit = -0.5\nx_max_limit = 0.5\ny_min_limit = -0.5\ny_max_limit = 0.5\n";

// A short line plan: the accelerometer's and the gyroscope's board tests.
std::string station_plan() {
    // The plan's name stands before [defaults] because TOML gives a key to the last header above
    // it. The text ends inside an item, so a test can append another [[item]] and get a third one.
    return "name = \"line\"\n[defaults]\nmodule = \"kivhost\"\ndelay = 20\n" +
           board_item("accelerometer board test", "acc", kAxes + "z_min_limit = 9.3\nz_max_limit = 10.3\n") +
           board_item("gyroscope board test", "gyr", kAxes + "z_min_limit = -0.5\nz_max_limit = 0.5\n");
}

// Reads the .json files directly in the folder, leaving out recordings and JUnit files. A missing
// folder or a half-written report throws, which fails the calling test.
std::vector<nlohmann::json> reports_in(const std::string &dir) {
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json") paths.push_back(entry.path());
    // Directory order is unspecified. Report names begin with the serial, so the result is grouped
    // by serial and not in the order of the runs: SN-1, SN-2, SN-1 comes back as SN-1, SN-1, SN-2.
    std::sort(paths.begin(), paths.end());
    std::vector<nlohmann::json> out;
    for (const std::string &p : paths) out.push_back(nlohmann::json::parse(std::ifstream(p)));
    return out;
}

// Gives the rows as the sqlite3 shell prints them: columns joined by '|', a newline after each
// row, NULL as nothing. The query stands in the shell's double quotes, so string values in it take
// single quotes and it must hold no double quote, dollar sign or backtick.
std::string sql(const std::string &db, const std::string &query) {
    std::string command = "sqlite3 '" + db + "' \"" + query + "\"";
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    // A row longer than the buffer comes in pieces and is joined again, since fgets keeps the
    // newline only at the row's true end.
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
    return out;
}

// GoogleTest builds a new fixture for each test, so no test sees another's reports, rows or retest
// counts.
class KivhostStation : public TempFiles {
  protected:
    // The base runs first because write() and dir_ come from it. The report folder must exist
    // before kivhost starts, which refuses a --report-dir that is no folder. The database is only
    // named here, and kivhost creates it.
    void SetUp() override {
        TempFiles::SetUp();
        plan_ = write("line.toml", station_plan());
        reports_ = dir_ + "/reports";
        std::filesystem::create_directory(reports_);
        db_ = dir_ + "/results.sqlite";
    }
    // Puts a test's own options after the common ones. Tests that need no database, another plan
    // or another station name build their argument list themselves instead of adding a second
    // value here.
    std::vector<std::string> station(std::vector<std::string> more) {
        std::vector<std::string> args{"station", plan_, "--report-dir", reports_, "--db", db_, "--station", "ST-4"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    std::string plan_, reports_, db_;
};

// The pseudo-terminal tests of operator steps.
class KivhostSteps : public KivhostStation {};
// Adds nothing to the fixture but a suite name, by which a test filter can pick the alarm test
// alone.
class KivhostAlarm : public KivhostStation {};

// Six lines give three runs: SN-1 passes, 'sn 2' is refused, SN-2 passes with its carriage return
// stripped, SN-1 runs again as a retest, and the empty line ends the station before SN-3 is read.
TEST_F(KivhostStation, ScansInAPipeGiveVerdictsRetestsReportsAndRows) {
    Session s = drive(station({"--serial-pattern", "SN-[0-9]+", "--junit"}), dir_,
                      scans("SN-1\nsn 2\nSN-2\r\nSN-1\n\nSN-3\n"));
    // Fatal, unlike the checks after it: if the station itself failed, the missing verdicts and
    // reports would only bury the cause.
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "PASS  serial SN-1: 2 of 2 items passed\n")) << s.out;
    EXPECT_TRUE(contains(s.out, "PASS  serial SN-2: 2 of 2 items passed\n")) << s.out;
    EXPECT_TRUE(contains(s.out, "refused 'sn 2': it does not match --serial-pattern 'SN-[0-9]+'; scan again\n"));
    EXPECT_TRUE(contains(s.out, "retest 1 \u2014 last PASS at ST-4, ")) << s.out;
    // Units are counted by serial, not by run: three runs of two serials are 2 units and 1 retest.
    // The first-pass yield looks at each unit's first run, the final yield at its last.
    EXPECT_TRUE(contains(s.out, "station ends: units 2 (1 retest): first-pass yield 2/2 (100.0 %), final yield 2/2"))
        << s.out;
    EXPECT_FALSE(contains(s.out, "SN-3")) << "the empty line ends the station";
    EXPECT_FALSE(contains(s.out, "\033[")) << "no colour nor block letters in a pipe";
    EXPECT_FALSE(contains(s.out, "█"));

    std::vector<nlohmann::json> reports = reports_in(reports_);
    // One report for each run, the retest included, and none for the refused scan. Fatal because
    // the loop and the list of serials depend on it.
    ASSERT_EQ(reports.size(), 3u);
    std::vector<std::string> serials;
    for (const auto &r : reports) {
        serials.push_back(r["identity"]["serial"]);
        EXPECT_EQ(r["identity"]["station"], "ST-4");
        EXPECT_EQ(r["outcome"], "PASS");
        EXPECT_TRUE(r["finished"].get<bool>());
    }
    EXPECT_EQ(serials, (std::vector<std::string>{"SN-1", "SN-1", "SN-2"}));
    // Each comparison adds 0 or 1, so this counts the .xml files: with --junit each run leaves one
    // beside its JSON report.
    size_t junit = 0;
    for (const auto &entry : std::filesystem::directory_iterator(reports_)) junit += entry.path().extension() == ".xml";
    EXPECT_EQ(junit, 3u);
    // Ordered by id, the rows show the order in which the units were run, which the sorted report
    // files cannot.
    EXPECT_EQ(sql(db_, "SELECT serial, outcome FROM runs ORDER BY id"), "SN-1|PASS\nSN-2|PASS\nSN-1|PASS\n");
}

// Each unit passes the accelerometer item and fails the gyroscope one. The alarm counts units and
// not runs, so the retest of P-1 does not advance it: P-1 is one, P-2 two, P-3 three, and P-4 is
// never tested.
TEST_F(KivhostStation, LineAlarmAfterThreeDeadGyroscopesNamesTheItem) {
    Session s = drive(station({"--device", kSource + "/profiles/dead-gyroscope.toml", "-q"}), dir_,
                      scans("P-1\nP-1\nP-2\nP-3\nP-4\n"), false, 120);
    // With no terminal there is nobody to clear the alarm, so the station ends with exit code 1.
    EXPECT_EQ(s.code, 1) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "FAIL  serial P-1: 1 of 2 items passed, 1 did not\n")) << s.out;
    EXPECT_TRUE(contains(s.out, "  #2 gyroscope board test: status -1, the module judged no reading")) << s.out;
    // The retest of P-1 is the same unit: the alarm comes with the third phone, not the third run.
    EXPECT_TRUE(contains(s.err, "kivhost: line alarm: 'gyroscope board test' failed on 3 units in a row "
                                "(P-1, P-2, P-3): check the fixture or the limits\n"))
        << s.err;
    EXPECT_FALSE(contains(s.out, "serial P-4"));
    // P-1 twice, P-2 and P-3: the unit that raises the alarm still gets its report, and its row
    // below, before the station stops.
    EXPECT_EQ(reports_in(reports_).size(), 4u);
    EXPECT_EQ(sql(db_, "SELECT count(*) FROM runs WHERE outcome = 'FAIL'"), "4\n");
}

// A phone without the sensor an item tests: kivhost's own message says so (from the module's
// "no find in the sensor list" line) in the table, the unit's report and the database, where a
// sensor present but silent stays "the module judged no reading".
TEST_F(KivhostStation, SensorMissingFromThePhoneIsSaidAsSuch) {
    // The new profile takes everything from good-phone.toml and drops one sensor by name. The name
    // must be the one the base uses, or there would be nothing to remove.
    std::string profile = write("no-gyro.toml", "base = \"" + kSource +
                                                    "/profiles/good-phone.toml\"\n[[sensor]]\nname = "
                                                    "\"BMI160 Gyroscope\"\nremove = true\n");
    Session s = drive(station({"--device", profile, "-q"}), dir_, scans("P-1\n"));
    // A failed unit alone does not fail the station. One failure is short of the alarm's three, so
    // the end of input gives exit code 0.
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    const std::string note = "no gyroscope in the phone's sensor list";
    // The newline right after the note picks out the table's line. The detail line checked next
    // goes on with ' (expected to pass)' and would not match here.
    EXPECT_TRUE(contains(s.out, "  " + note + "\n")) << s.out;
    EXPECT_TRUE(contains(s.out, "  #2 gyroscope board test: status -1, " + note + " (expected to pass)\n")) << s.out;
    std::vector<nlohmann::json> reports = reports_in(reports_);
    ASSERT_EQ(reports.size(), 1u);
    // JSON items count from 0, so index 1 is the item printed as #2. The note holds the bare
    // reason, and the message adds the status and what was expected.
    EXPECT_EQ(reports[0]["items"][1]["note"], note);
    EXPECT_EQ(reports[0]["items"][1]["message"], "status -1, " + note + " (expected to pass)");
    EXPECT_EQ(sql(db_, "SELECT message FROM items WHERE name = 'gyroscope board test'"),
              "status -1, " + note + " (expected to pass)\n");
}

// The first run sends scans that are refused one by one while the station goes on. The second
// sends input that is no scan at all and stops it. The cases after that are options refused before
// any unit is tested.
TEST_F(KivhostStation, BadScansAndBadOptions) {
    // Scans that cannot name a file are refused; a line longer than any barcode stops the
    // station as bad input.
    Session s = drive(station({}), dir_, scans("../etc\n-rf\n" + std::string(70, 'A') + "\né\n"));
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_TRUE(contains(s.out, "refused '../etc': it is no serial")) << s.out;
    EXPECT_TRUE(contains(s.out, "refused '-rf': it is no serial"));
    EXPECT_TRUE(contains(s.out, "it is longer than 64 characters"));
    // No refused scan may leave a report, under its own name or a mended one.
    EXPECT_TRUE(reports_in(reports_).empty());
    // A std::string keeps its NUL bytes because its length is counted, so 5000 of them really
    // reach kivhost, with no newline among them.
    Session zeros = drive(station({}), dir_, scans(std::string(5000, '\0')));
    EXPECT_EQ(zeros.code, 2) << zeros.err;
    EXPECT_TRUE(contains(zeros.err, "no serial; the station stops")) << zeros.err;

    // Each row gives the extra options and a part of the message expected on standard error.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--serial-pattern", "SN-[0-9"}, "--serial-pattern 'SN-[0-9' is no regular expression"},
        {{"--report-dir", dir_ + "/missing"}, "--report-dir '" + dir_ + "/missing' is no folder"},
        {{"--alarm-after", "0"}, "--alarm-after"},
    };
    for (const Case &c : cases) {
        // Built without station(), whose --report-dir and --db would clash with the options under
        // test.
        std::vector<std::string> args{"station", plan_, "--no-db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A good serial is waiting on standard input, so an option that slipped through would show
        // as a tested unit and exit code 0.
        Session bad = drive(args, dir_, scans("SN-1\n"));
        EXPECT_EQ(bad.code, 2) << c.message;
        EXPECT_TRUE(contains(bad.err, c.message)) << bad.err;
        EXPECT_TRUE(reports_in(reports_).empty());
    }
}

// The whole scan matches the pattern or it is refused; a serial is 1 to 64 characters, checked
// before the pattern is tried; a pattern that backtracks without end is cut off, so that every
// scan is answered at once and a stop signal is not kept waiting.
TEST_F(KivhostStation, SerialPatternsMatchWholeScansWithBoundedWork) {
    // 'SN-' and 61 digits make exactly 64 characters, the longest serial taken. With one more '7'
    // it still matches the pattern but is refused for its 65 characters.
    std::string longest = "SN-" + std::string(61, '7');
    // 'XSN-1' and 'SN-1x' each contain a match, so a search inside the scan would accept them.
    // Only a match of the whole line refuses both.
    Session s = drive(station({"--serial-pattern", "SN-[0-9]+", "-q"}), dir_,
                      scans("XSN-1\nSN-1x\n" + longest + "\n" + longest + "7\n"));
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_TRUE(contains(s.out, "refused 'XSN-1': it does not match --serial-pattern 'SN-[0-9]+'")) << s.out;
    EXPECT_TRUE(contains(s.out, "refused 'SN-1x': it does not match --serial-pattern 'SN-[0-9]+'")) << s.out;
    EXPECT_TRUE(contains(s.out, "PASS  serial " + longest + ": 2 of 2 items passed")) << s.out;
    EXPECT_TRUE(contains(s.out, "it is longer than 64 characters")) << s.out;
    // Of the four scans only the 64-character one became a unit.
    EXPECT_EQ(reports_in(reports_).size(), 1u);

    // As long as a serial may be, so the length check lets it through to the pattern. (a|aa)* can
    // split 64 letters in about 17 million million ways, and a plain backtracking matcher may try
    // them all before it gives up.
    const std::string as(64, 'a');
    // The 250 letters must be refused for their length before the pattern sees them. The 20 at the
    // end bounds the run, so a matcher working without end fails the test instead of hanging it.
    Session costly = drive(station({"--serial-pattern", "(a|aa)*c", "-q"}), dir_, scans(std::string(250, 'a') + "\n" + as + "\n"),
                           false, 20);
    EXPECT_EQ(costly.code, 0) << costly.err;
    EXPECT_TRUE(contains(costly.out, "it is longer than 64 characters")) << costly.out;
    EXPECT_TRUE(contains(costly.out, "refused '" + as + "': it does not match")) << costly.out;
    // The same letters against a pattern ending in [bc]. Here the limit on work is reached, and
    // the operator is told that the pattern cost too much, not that the serial did not match.
    Session cut = drive(station({"--serial-pattern", "(a|aa)*[bc]", "-q"}), dir_, scans(as + "\n"), false, 20);
    EXPECT_EQ(cut.code, 0) << cut.err;
    EXPECT_TRUE(contains(cut.out, "refused '" + as + "': it takes --serial-pattern '(a|aa)*[bc]' more work than a scan may"))
        << cut.out;
    // Both scans and SIGTERM go out together at the prompt, so the signal arrives while costly
    // matches are waiting to be done. The exit code 128 + SIGTERM shows that it was heeded.
    Session stopped = drive(station({"--serial-pattern", "(a|aa)*[bc]", "-q"}), dir_,
                            {{"an empty line ends): ", as + "\n" + as + "\n", SIGTERM}}, false, 20);
    EXPECT_EQ(stopped.code, 128 + SIGTERM) << stopped.err;
}

// Stations sharing a report folder, each given the same serial in the same second: each unit's
// report is a file of its own (SERIAL-UTC.json, -2, -3 ...) holding that station's run, and its
// recording is beside it (SERIAL-UTC-acc.csv). With --repeat, records are numbered as reports.
TEST_F(KivhostStation, StationsSharingAReportFolderNeverShareAFile) {
    // The third item records its samples under a fixed name. Every run of every station asks for
    // the same acc.csv, so only kivhost's renaming keeps the recordings apart.
    std::string recorded = write("rec.toml", station_plan() + "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\nseconds = 0.3\n"
                                                              "record = \"acc.csv\"\n[item.params]\ntype = \"acc\"\n");
    constexpr int kStations = 3;
    // Sized before the threads start: each thread writes its own element and the vector never
    // reallocates, so no lock is needed.
    std::vector<Session> sessions(kStations);
    std::vector<std::thread> stations;
    // The index is captured by value because the loop changes it while the threads run. Everything
    // else is shared by reference and outlives them, since they are joined below.
    for (int i = 0; i < kStations; ++i)
        stations.emplace_back([&, i] {
            sessions[i] = drive({"station", recorded, "--report-dir", reports_, "--no-db", "--station", "ST-" + std::to_string(i),
                                 "-q"},
                                dir_, scans("SN-1\nSN-1\n"));
        });
    // The sessions may be read only after every thread has finished writing its own.
    for (std::thread &t : stations) t.join();
    // A set drops duplicates, so two runs that printed the same path would make it smaller than
    // the number of runs.
    std::set<std::string> names;
    for (int i = 0; i < kStations; ++i) {
        EXPECT_EQ(sessions[i].code, 0) << sessions[i].err;
        std::istringstream out(sessions[i].out);
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("report: ", 0) != 0) continue;
            // 'report: ' is 8 characters, and the rest of the line is the path.
            std::string report = line.substr(8);
            names.insert(report);
            nlohmann::json r = nlohmann::json::parse(std::ifstream(report));
            // The path was printed by station i, so the file must name station i. Another name
            // would mean that one station had written over another's report.
            EXPECT_EQ(r["identity"]["station"], "ST-" + std::to_string(i)) << report;
            // Cuts the five characters of '.json' and adds the recording's ending, so X.json must
            // have X-acc.csv beside it.
            EXPECT_TRUE(std::filesystem::exists(report.substr(0, report.size() - 5) + "-acc.csv")) << report;
        }
    }
    // Three stations with two runs each make six paths, all different.
    EXPECT_EQ(names.size(), 2u * kStations);
    // Counted in the folder as well, so a report written without being announced would show.
    EXPECT_EQ(reports_in(reports_).size(), 2u * kStations);
    // No hidden file may remain once all the stations have ended. A directory entry's name is
    // never empty, so its first character can be read.
    for (const auto &entry : std::filesystem::directory_iterator(reports_))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "left behind: " << entry.path();
    // The plain name from the plan must not be used by a station, which puts each recording beside
    // its report.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/acc.csv"));

    // Outside a station there is no serial to name a file by, so each repeat's number goes into
    // the recording's name: acc-1.csv, then acc-2.csv.
    Session soak = drive({"plan", recorded, "--no-db", "--repeat", "2", "-q"}, dir_, {});
    EXPECT_EQ(soak.code, 0) << soak.err;
    for (const char *name : {"/acc-1.csv", "/acc-2.csv"}) EXPECT_TRUE(std::filesystem::exists(dir_ + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/acc.csv"));
}

// Standard input closed (`<&-`) is the end of the scans, not a file kivhost opened in its place.
TEST_F(KivhostStation, ClosedStandardInputEndsAsAtTheEndOfInput) {
    // The last argument has drive() start kivhost with standard input closed. The next file a
    // process opens takes the lowest free number, 0, which could then be read as if it were the
    // scanner.
    Session s = drive(station({}), dir_, {}, false, 20, true);
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    // Compared whole: one prompt, a newline to finish its line, and no summary, since no unit was
    // tested.
    EXPECT_EQ(s.out, "scan a serial (an empty line ends): \n");
    EXPECT_EQ(s.err, "");
}

TEST_F(KivhostStation, TerminalShowsTheVerdictInBlockLettersAndColour) {
    // Enter on a terminal sends a carriage return, which the terminal turns into a newline. The
    // second step waits for the yield shown after the unit, so the empty line that ends the
    // station comes after the verdict.
    Session s = drive(station({}), dir_, {{"an empty line ends): ", "SN-7\r", 0, false}, {"final yield", "\r"}}, true);
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    // 1;32 is bold green. The second check also wants the reset after the verdict, without which
    // the colour would run on into the prompt.
    EXPECT_TRUE(contains(s.out, "\033[1;32m████ ")) << s.out;
    EXPECT_TRUE(contains(s.out, "\033[1;32mPASS  serial SN-7: 2 of 2 items passed\033[0m")) << s.out;
    EXPECT_EQ(reports_in(reports_).size(), 1u);
}

// The first stop signal lets the unit under test finish, on disk and in the database, and takes
// no further scan; at the prompt it ends at once; a second one quits at once.
TEST_F(KivhostStation, StopSignalsEndAfterTheUnitUnderTest) {
    // The third item streams for 1.5 seconds, long enough for a signal sent after the second
    // item's PASS to arrive while the unit is still under test.
    std::string slow = write("slow.toml", station_plan() + "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\nseconds = 1.5\n"
                                                           "[item.params]\ntype = \"acc\"\n");
    std::vector<std::string> args{"station", slow, "--report-dir", reports_, "--db", db_};
    for (int signo : {SIGINT, SIGTERM}) {
        // Emptied for each signal, so the count of one report below speaks of this pass alone. The
        // database is kept.
        std::filesystem::remove_all(reports_);
        std::filesystem::create_directory(reports_);
        // U-1 starts at once, the signal goes out when item 2 has passed, and U-2 is typed only
        // after kivhost has said that it is stopping. That message is on standard error, so a step
        // can wait for text from either stream.
        Session s = drive(args, dir_, {{"", "U-1\n"}, {"[2/3] gyroscope board test: PASS", "", signo}, {"stopping once", "U-2\n"}});
        EXPECT_EQ(s.code, 128 + signo) << s.out << s.err;
        EXPECT_TRUE(contains(s.err, "kivhost: stopping once the unit under test is done")) << s.err;
        EXPECT_TRUE(contains(s.out, "PASS  serial U-1: 3 of 3 items passed")) << s.out;
        EXPECT_FALSE(contains(s.out, "serial U-2"));
        std::vector<nlohmann::json> reports = reports_in(reports_);
        // The unit ran to its end, all 3 items, although the process then exits with the signal's
        // code.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_TRUE(reports[0]["finished"].get<bool>());
        // The report of a completed unit names no signal: the signal ended the station, not this
        // run.
        EXPECT_EQ(reports[0]["signal"], nullptr);
    }
    // With no unit under test there is nothing to wait for, nor to say so.
    for (int signo : {SIGINT, SIGTERM}) {
        // The signal comes at the first prompt with no unit running. The limit of 10 bounds the
        // wait, and standard error must stay empty.
        Session idle = drive(args, dir_, {{"an empty line ends): ", "", signo}}, false, 10);
        EXPECT_EQ(idle.code, 128 + signo) << idle.err;
        EXPECT_EQ(idle.err, "") << idle.err;
    }
    // The second SIGINT waits for the answer to the first. Two equal signals sent close together
    // may be merged into one while pending, and the test would then see a single stop.
    Session twice = drive(args, dir_, {{"", "U-3\n"}, {"[2/3] gyroscope board test: PASS", "", SIGINT}, {"stopping once", "", SIGINT}});
    EXPECT_EQ(twice.code, 128 + SIGINT) << twice.err;
    EXPECT_TRUE(contains(twice.err, "kivhost: interrupted\n")) << twice.err;
    // The unit was cut short, so it gets no verdict line.
    EXPECT_FALSE(contains(twice.out, "serial U-3"));
}

// A station file holds the station's options; the command line wins over it, and a key that is
// no option is refused as a plan's is.
TEST_F(KivhostStation, StationFileHoldsTheOptionsAndTheCommandLineWins) {
    // create_directory makes one level only, so the parent comes first.
    std::filesystem::create_directory(dir_ + "/conf");
    std::filesystem::create_directory(dir_ + "/conf/out");
    // Keys are the option names with underscores for dashes. 'out' and 'line.sqlite' are relative,
    // and the checks below find them in conf, beside this file, not in the folder where the plan
    // lies.
    std::string file = write("conf/station.toml", "serial_pattern = \"SN-[0-9]+\"\nreport_dir = \"out\"\njunit = true\n"
                                                  "station = \"ST-9\"\nline = \"L-2\"\ndb = \"line.sqlite\"\nquiet = true\n");
    // --station is given in both places and must come out as ST-1, not ST-9. The line is named
    // only in the file and so stays L-2.
    Session s = drive({"station", plan_, "--config", file, "--station", "ST-1"}, dir_, scans("sn-1\nSN-1\n"));
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "refused 'sn-1': it does not match --serial-pattern 'SN-[0-9]+'")) << s.out;
    std::vector<nlohmann::json> reports = reports_in(dir_ + "/conf/out");
    ASSERT_EQ(reports.size(), 1u) << "report_dir is found beside the station file";
    EXPECT_EQ(reports[0]["identity"]["station"], "ST-1");
    EXPECT_EQ(reports[0]["identity"]["line"], "L-2");
    EXPECT_EQ(sql(dir_ + "/conf/line.sqlite", "SELECT serial, station FROM runs"), "SN-1|ST-1\n");
    // The file's db is switched off from the command line: SN-2 is tested, but the table still
    // holds only SN-1's row.
    Session none = drive({"station", plan_, "--config", file, "--no-db"}, dir_, scans("SN-2\n"));
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(sql(dir_ + "/conf/line.sqlite", "SELECT count(*) FROM runs"), "1\n") << "--no-db wins over db";

    // Bad settings, each with a part of the message expected. Where a place is given it is
    // file:line:column, counted from 1, so the key on the second line is reported at 2:1. A value
    // out of range is reported with both the key and the option it stands for.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"alarm_afer = 2\n", "bad.toml:1:1: unknown station setting 'alarm_afer' (did you mean 'alarm_after'?)"},
        {"station = \"S\"\nfile = \"p.toml\"\n", "bad.toml:2:1: the plan is no station setting"},
        {"alarm_after = 0\n", "bad.toml:1:1: alarm_after: --alarm-after: Value 0 not in range"},
        {"junit = \"yes\"\n", "bad.toml:1:1: junit is true or false"},
        {"station = true\n", "bad.toml:1:1: station takes a value, not true or false"},
        {"[station]\n", "station must be a string, a number or a boolean"},
        {"serial_pattern = [\"a\"]\n", "serial_pattern must be a string, a number or a boolean"},
    };
    for (const Case &c : cases) {
        // Every case writes over the same bad.toml, so the file name in the messages stays the
        // same.
        Session bad = drive({"station", plan_, "--config", write("bad.toml", c.text), "--no-db"}, dir_, scans("SN-1\n"));
        EXPECT_EQ(bad.code, 2) << c.text;
        EXPECT_TRUE(contains(bad.err, c.message)) << c.text << bad.err;
    }
    // The station file is read, so no output may write over it, named there or on the command line.
    std::string kept = "log_file = \"self.toml\"\n", self = write("self.toml", kept);
    std::string events = write("conf/ev.toml", "quiet = true\n");
    // The first clash comes from a key in the file, the second from an option on the command line.
    // Both must be found before any output is opened.
    struct Over {
        std::vector<std::string> args;
        std::string message;
    } overs[] = {
        {{"--config", self}, "--log-file '" + self + "' and --config '" + self + "' name the same file"},
        {{"--config", events, "--events", events}, "--events '" + events + "' and --config '" + events + "' name"},
    };
    for (const Over &c : overs) {
        std::vector<std::string> args{"station", plan_, "--no-db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Session bad = drive(args, dir_, scans("SN-1\n"));
        EXPECT_EQ(bad.code, 2) << c.message << bad.err;
        EXPECT_TRUE(contains(bad.err, c.message)) << bad.err;
    }
    // Opening a file for writing empties it, so unchanged contents show that the refusal came
    // first.
    EXPECT_EQ(contents(dir_ + "/self.toml"), kept);
    EXPECT_EQ(contents(dir_ + "/conf/ev.toml"), "quiet = true\n");
}

// A device map rehearses a line on one station: a good unit, one that fails and passes its
// retest on another phone, and a serial no pattern matches on the station's own phone.
TEST_F(KivhostStation, DeviceMapGivesEachUnitAndAttemptItsPhone) {
    std::string profiles = kSource + "/profiles/";
    // R- serials get a list of phones, one for each attempt: the dead gyroscope first, then the
    // good phone. G- serials have a single phone, and X-1 fits neither pattern and falls to
    // --device.
    std::string map = write("map.toml", "[[unit]]\nserial = \"G-.*\"\nprofile = \"" + profiles + "good-phone.toml\"\n"
                                        "[[unit]]\nserial = \"R-.*\"\nprofile = [\"" + profiles + "dead-gyroscope.toml\", \"" +
                                        profiles + "good-phone.toml\"]\n");
    // R-1 fails, G-1 passes, R-1 passes on retest 1 and again on retest 2, and X-1 fails. The
    // second retest is past the end of R-1's list and keeps its last phone.
    Session s = drive(station({"--device-map", map, "--device", profiles + "accel-offset.toml", "-q"}), dir_,
                      scans("R-1\nG-1\nR-1\nR-1\nX-1\n"));
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "phone of R-1 (retest 1): " + profiles + "good-phone.toml\n")) << s.out;
    // Five runs of three serials are 3 units and 2 retests. Only G-1 passed at first, so 1/3, and
    // R-1's later pass makes the final yield 2/3.
    EXPECT_TRUE(contains(s.out, "station ends: units 3 (2 retests): first-pass yield 1/3 (33.3 %), final yield 2/3"))
        << s.out;
    std::vector<std::string> runs;
    for (const nlohmann::json &r : reports_in(reports_)) {
        std::string device = r["identity"]["device"]["name"];
        // The device's name is the profile's path, and only the part after the last slash is kept.
        // With no slash, rfind gives npos, and adding 1 wraps it to 0, which keeps the whole name.
        runs.push_back(r["identity"]["serial"].get<std::string>() + " " + device.substr(device.rfind('/') + 1) + " " +
                       r["outcome"].get<std::string>());
    }
    // Sorted as text, so the comparison does not depend on how reports written within one second
    // are named.
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::string>{"G-1 good-phone.toml PASS", "R-1 dead-gyroscope.toml FAIL",
                                              "R-1 good-phone.toml PASS", "R-1 good-phone.toml PASS",
                                              "X-1 accel-offset.toml FAIL"}));
    // Five runs used three different profiles, so three hashes: the same phone has the same hash
    // in every run.
    EXPECT_EQ(sql(db_, "SELECT count(DISTINCT device_sha256) FROM runs"), "3\n");

    // Device maps that must be refused at start, before the waiting scan is taken: a bad pattern,
    // a missing or empty profile, a file that is not there, a phone with another calibration
    // library than the station's own, a key in the wrong place, and an empty map.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"[[unit]]\nserial = \"A-[\"\nprofile = \"p.toml\"\n", "bad.toml:1:1: serial 'A-[' is no regular expression"},
        {"[[unit]]\nserial = \"A\"\nprofiles = \"p.toml\"\n", "unit has no 'profile'"},
        {"[[unit]]\nserial = \"A\"\nprofile = []\n", "profile is an empty list"},
        {"[[unit]]\nserial = \"A\"\nprofile = \"missing.toml\"\n", "missing.toml"},
        {"[[unit]]\nserial = \"A\"\nprofile = \"" +
             write("none.toml", "base = \"" + profiles + "good-phone.toml\"\n[calibration]\nlibrary = \"none\"\n") + "\"\n",
         "offers the calibration library 'none', the station's phone 'default'"},
        {"serial = \"A\"\n", "unknown key 'serial' in device map"},
        {"", "the device map has no [[unit]]"},
    };
    for (const Case &c : cases) {
        Session bad = drive({"station", plan_, "--device-map", write("bad.toml", c.text), "--no-db"}, dir_, scans("A\n"));
        EXPECT_EQ(bad.code, 2) << c.text;
        EXPECT_TRUE(contains(bad.err, c.message)) << c.text << bad.err;
    }
}

// Operator steps without a terminal on standard input, or with --yes: each is taken at once,
// said so, and recorded like any item; the simulated phone follows them, so proximity near and
// light dark pass only on a phone whose profile says what a step does.
TEST_F(KivhostStation, OperatorStepsAreTakenAtOnceWithoutATerminalAndThePhoneFollows) {
    std::string plan = kSource + "/plans/proximity-light.toml", report = dir_ + "/steps.json";
    // No steps are given, so nothing is ever typed: a run that waited for Enter could not pass.
    Session s = drive({"plan", plan, "--db", db_, "--serial", "SN-5", "--report", report, "--junit", dir_ + "/s.xml"},
                      dir_, {});
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "step: Take your hand away, then press Enter (taken at once: no terminal on standard "
                                "input)\n"))
        << s.out;
    EXPECT_TRUE(contains(s.out, "8 items: 8 passed")) << s.out;
    nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
    // Index 5 is the sixth item, the step that covers the light sensor. The light reading that
    // depends on it is the item after it.
    const nlohmann::json &step = j["items"][5];
    EXPECT_EQ(step["subcmd"], "step");
    EXPECT_EQ(step["step"], "Cover the top of the screen with your hand, then press Enter");
    EXPECT_EQ(step["step_timeout"], 120);
    EXPECT_EQ(step["taken"], "taken at once (no terminal on standard input)");
    // The phone must have gone dark at the step before this item. A signal that did not follow the
    // step would leave the light reading as it was.
    EXPECT_EQ(j["items"][6]["measurements"]["reported"][0]["value"].get<double>() < 10, true) << "light dark";
    // Positions in the database count from 0, so position 3 is the item the terminal shows as
    // [4/8].
    EXPECT_EQ(sql(db_, "SELECT name, verdict, message, params FROM items WHERE position = 3"),
              "uncover the proximity sensor|PASS|taken at once (no terminal on standard input)|"
              "{\"step\":\"Take your finger off the proximity sensor, then press Enter\"}\n");
    // --yes gives its own reason in the output, although standard input is no terminal here
    // either.
    Session yes = drive({"plan", plan, "--no-db", "--yes", "-k", "proximity"}, dir_, {});
    EXPECT_EQ(yes.code, 0) << yes.out;
    EXPECT_TRUE(contains(yes.out, "(taken at once: --yes)")) << yes.out;

    // A phone that knows no such step reads as it did: proximity near fails.
    std::string plain = write("plain.toml", "[[sensor]]\nname = \"P\"\ntype = \"proximity\"\nsignal = { value = 5.0 }\n");
    Session unmoved = drive({"plan", plan, "--no-db", "--device", plain, "-k", "proximity"}, dir_, {});
    EXPECT_EQ(unmoved.code, 1) << unmoved.out;
    EXPECT_TRUE(contains(unmoved.out, "#3 proximity near: value = 5.00000 outside [-1.00000, 1.00000] cm")) << unmoved.out;

    // A station fed through a pipe takes each unit's steps at once: its scans are units.
    Session station = drive({"station", plan, "--no-db", "-q"}, dir_, scans("SN-1\nSN-2\n"));
    EXPECT_EQ(station.code, 0) << station.out << station.err;
    EXPECT_TRUE(contains(station.out, "PASS  serial SN-2: 8 of 8 items passed")) << station.out;
}

// Steps a plan or a profile cannot hold are refused at load, each with its place.
TEST_F(KivhostStation, BadStepsAreRefusedAtLoad) {
    // The file field chooses how the text is loaded: as the plan itself, or as the phone's profile
    // beside the fixture's good plan.
    struct Case {
        std::string file, text, message;
    } cases[] = {
        {"plan", "[[item]]\nname = \"s\"\nstep = \"Press\"\nsubcmd = \"pcba\"\n",
         "subcmd applies to a test of the module, not to an operator's step"},
        {"plan", "[[item]]\nname = \"s\"\nstep = \" \"\n", "step is empty"},
        {"plan", "[[item]]\nname = \"s\"\nstep = \"Press\"\ntimeout = -1\n", "timeout"},
        {"profile", "[[step]]\nname = \"cover\"\nproximty = { value = 0 }\n",
         "unknown sensor type 'proximty' in a step (did you mean 'proximity'?)"},
        {"profile", "[[step]]\nname = \"cover\"\nlight = \"dark\"\n", "light is a signal = { ... } or \"own\""},
        {"profile", "[[step]]\nname = \"cover\"\n", "step 'cover' changes no sensor"},
        {"profile", "[[step]]\nname = \"cover\"\nlight = { valu = 2 }\n", "valu"},
    };
    for (const Case &c : cases) {
        std::string file = write("bad.toml", c.text);
        // For a profile the plan is known to be good, so exit code 2 can only come from the
        // profile.
        std::vector<std::string> args = c.file == "plan" ? std::vector<std::string>{"plan", file, "--no-db"}
                                                         : std::vector<std::string>{"plan", plan_, "--no-db", "--device", file};
        Session bad = drive(args, dir_, {});
        EXPECT_EQ(bad.code, 2) << c.text;
        EXPECT_TRUE(contains(bad.err, c.message)) << c.text << bad.err;
    }
}

// On a terminal a step is shown large and waits: at a station for Enter or the unit's own
// serial scanned again, refusing any other scan; a step not taken in its time is an ERROR.
TEST_F(KivhostSteps, TerminalWaitsForEnterOrTheUnitsSerialAndRefusesAnotherScan) {
    std::string plan = kSource + "/plans/proximity-light.toml";
    // The first step of SN-7 is met with another serial, then with its own, and the other three
    // with Enter. Each answer waits for text that kivhost prints when it is ready for it, so
    // nothing typed early is taken for a later step.
    Session s = drive({"station", plan, "--db", db_, "--report-dir", dir_}, dir_,
                      {{"an empty line ends): ", "SN-7\r"},
                       {"or scan SN-7 again", "SN-8\r"},
                       {"refused 'SN-8'", "SN-7\r"},
                       {"[4/8] uncover the proximity sensor: ", "\r"},
                       {"[6/8] cover the light sensor: ", "\r"},
                       {"[8/8] uncover the light sensor: ", "\r"},
                       {"final yield", "\r"}},
                      true);
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    // 1;33 is bold yellow, where a PASS is green and the alarm red.
    EXPECT_TRUE(contains(s.out, "\033[1;33m ████  █████  █████  ████ ")) << "STEP in block letters\n" << s.out;
    EXPECT_TRUE(contains(s.out, "refused 'SN-8': it is not SN-7, the unit under test; finish its step, then press "
                                "Enter or scan SN-7"))
        << s.out;
    EXPECT_TRUE(contains(s.out, "press Enter when it is done, or scan SN-7 again (within 120.00 s)")) << s.out;
    EXPECT_TRUE(contains(s.out, "PASS  serial SN-7: 8 of 8 items passed")) << s.out;
    // Four rows for four steps, in plan order. The message keeps how each was taken, and the
    // refused SN-8 leaves no trace in it.
    EXPECT_EQ(sql(db_, "SELECT message FROM items WHERE subcmd = 'step' ORDER BY position"),
              "taken: SN-7 scanned again\ntaken: Enter\ntaken: Enter\ntaken: Enter\n");

    // A plan of one step with 0.3 seconds to take it. Nobody presses Enter on the terminal below,
    // so the time runs out.
    std::string timed = write("timed.toml", "[[item]]\nname = \"hold\"\nstep = \"Hold the phone still\"\ntimeout = 0.3\n");
    Session late = drive({"plan", timed, "--no-db", "--report", dir_ + "/late.json"}, dir_, {}, true);
    EXPECT_EQ(late.code, 1) << late.out;
    EXPECT_TRUE(contains(late.out, "the step was not taken within 0.30 s")) << late.out;
    nlohmann::json j = nlohmann::json::parse(std::ifstream(dir_ + "/late.json"));
    // An ERROR and not a FAIL, since nothing was measured, but the run still exits with 1.
    EXPECT_EQ(j["items"][0]["outcome"], "ERROR");
}

// On a terminal the line alarm is as loud as a FAIL and waits for a supervisor: a scan that
// is no badge is refused (it may be the next unit), the badge clears the alarm, which goes
// into the database with who cleared it and when, and the next unit runs.
TEST_F(KivhostAlarm, SupervisorsBadgeClearsTheAlarmAndTheNextUnitRuns) {
    // Only P- serials get the phone with the dead gyroscope. G-1 runs on the station's default
    // phone and can show that the station works again after the alarm.
    std::string map = write("map.toml", "[[unit]]\nserial = \"P-.*\"\nprofile = \"" + kSource +
                                            "/profiles/dead-gyroscope.toml\"\n");
    // Three failing units raise the alarm at its default of three. P-4 is typed while the badge is
    // asked for and refused, SUP-7 fits the supervisor's pattern, and only then does the ordinary
    // prompt return for G-1.
    Session s = drive(station({"--device-map", map, "--supervisor-pattern", "SUP-[0-9]+", "-q"}), dir_,
                      {{"an empty line ends): ", "P-1\r"},
                       {"an empty line ends): ", "P-2\r"},
                       {"an empty line ends): ", "P-3\r"},
                       {"scan your badge", "P-4\r"},
                       {"refused 'P-4'", "SUP-7\r"},
                       {"an empty line ends): ", "G-1\r"},
                       {"final yield", "\r"}},
                      true, 120);
    ASSERT_EQ(s.code, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, "\033[1;31m█████  █    ")) << "ALARM in red block letters\n" << s.out;
    // The \a rings the terminal's bell just before the red text.
    EXPECT_TRUE(contains(s.out, "\a\033[1;31mline alarm: 'gyroscope board test' failed on 3 units in a row (P-1, P-2, "
                                "P-3): check the fixture or the limits"))
        << s.out;
    EXPECT_TRUE(contains(s.out, "refused 'P-4': no supervisor's badge (--supervisor-pattern 'SUP-[0-9]+'); the station "
                                "takes no unit until the alarm is cleared"))
        << s.out;
    EXPECT_TRUE(contains(s.out, "alarm cleared by SUP-7 at ")) << s.out;
    EXPECT_TRUE(contains(s.out, "PASS  serial G-1: 2 of 2 items passed")) << s.out;
    EXPECT_FALSE(contains(s.out, "serial P-4")) << "the refused scan is no unit";
    // The database joins the units with bare commas, where the message on screen puts a space
    // after each. The comparison of the two times yields 1 when the clearing is not earlier than
    // the raising.
    EXPECT_EQ(sql(db_, "SELECT item, units, cleared_by, station, cleared_at >= raised_at FROM alarms"),
              "gyroscope board test|P-1,P-2,P-3|SUP-7|ST-4|1\n");
    // P-4 must have no row: a scan refused during the alarm is not kept for later either.
    EXPECT_EQ(sql(db_, "SELECT serial FROM runs ORDER BY id"), "P-1\nP-2\nP-3\nG-1\n");
    // The history of one serial also tells of the alarms it had a part in, even though P-2 did not
    // raise this one by itself.
    Session history = drive({"history", "P-2", "--db", db_}, dir_, {});
    EXPECT_TRUE(contains(history.out, " at ST-4: 'gyroscope board test' failed on P-1,P-2,P-3; cleared by SUP-7 at "))
        << history.out << history.err;

    // With --alarm-exit the station stops as it does without a terminal, the alarm uncleared.
    Session exits = drive(station({"--device-map", map, "--alarm-exit", "--alarm-after", "1", "-q"}), dir_,
                          {{"an empty line ends): ", "P-5\r"}}, true, 60);
    EXPECT_EQ(exits.code, 1) << exits.out << exits.err;
    EXPECT_TRUE(contains(exits.err, "kivhost: the station stops")) << exits.err;
    // The database is the one used above, so the first alarm is still there. cleared_by IS NULL
    // gives 0 for it and 1 for P-5, whose alarm was stored before the station stopped.
    EXPECT_EQ(sql(db_, "SELECT units, cleared_by IS NULL FROM alarms ORDER BY id"),
              "P-1,P-2,P-3|0\nP-5|1\n");
}

// A plan with a failing item, its outputs sliced and repeated.
class KivhostSlicing : public TempFiles {
  protected:
    // A phone at rest reads z near 9.8: inside [9.3, 10.3], so item 1 passes, and outside [9.0,
    // 9.5], so item 2 fails. Item 3, the light, passes. Tests below count on this order and on
    // these verdicts.
    void SetUp() override {
        TempFiles::SetUp();
        plan_ = write("plan.toml", "name = \"p\"\n[defaults]\nmodule = \"kivhost\"\ndelay = 20\n" +
                                       board_item("accelerometer board test", "acc",
                                                  kAxes + "z_min_limit = 9.3\nz_max_limit = 10.3\n") +
                                       board_item("tight accelerometer", "acc",
                                                  kAxes + "z_min_limit = 9.0\nz_max_limit = 9.5\n") +
                                       board_item("light board test", "lig", "min_limit = 10\nmax_limit = 2000\n"));
    }
    // Runs the three-item plan with a test's options added. The exit code is 1 whenever item 2
    // runs, and 0 only if the selection leaves it out.
    Session plan(std::vector<std::string> more) {
        std::vector<std::string> args{"plan", plan_, "--no-db"};
        args.insert(args.end(), more.begin(), more.end());
        return drive(args, dir_, {});
    }
    std::string plan_;
};

TEST_F(KivhostSlicing, ListSelectExitFirstAndRepeat) {
    Session list = plan({"--list"});
    EXPECT_EQ(list.code, 0);
    EXPECT_TRUE(contains(list.out, "3  light board test          pcba         Lux board test: value [10, 2000]\n"))
        << list.out;

    std::string report = dir_ + "/r.json";
    // Several -k options are joined by 'or': 'nothing' fits no item, which is no error as long as
    // 'light' fits one.
    Session k = plan({"-k", "light", "-k", "nothing", "--report", report});
    EXPECT_EQ(k.code, 0) << k.out << k.err;
    nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(j["items"][0]["outcome"], "NOT RUN");
    EXPECT_EQ(j["items"][0]["skipped"], "deselected");
    EXPECT_EQ(j["items"][2]["outcome"], "PASS");
    // Passed although two items did not run: items the user left out do not count against the
    // verdict.
    EXPECT_TRUE(j["passed"].get<bool>());
    // A selection that leaves nothing to run is refused with 2, so a mistyped name cannot look
    // like a pass.
    Session none = plan({"-k", "gyro"});
    EXPECT_EQ(none.code, 2);
    EXPECT_TRUE(contains(none.err, "no item's name holds 'gyro'")) << none.err;

    // Item 1 passes, item 2 fails and item 3 is never started. Its reason differs from that of an
    // item left out by -k.
    Session x = plan({"-x", "--report", report});
    EXPECT_EQ(x.code, 1);
    j = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(j["items"][1]["outcome"], "FAIL");
    EXPECT_EQ(j["items"][2]["outcome"], "NOT RUN");
    EXPECT_EQ(j["items"][2]["skipped"], "after failure");
    EXPECT_TRUE(j["finished"].get<bool>()) << "the run stopped as asked";
    EXPECT_TRUE(contains(x.out, "not run: -x stopped at an earlier failure")) << x.out;

    // Each repeat gets its own report, with the number put before the extension: soak.json becomes
    // soak-1.json to soak-3.json.
    Session repeat = plan({"-k", "light", "--repeat", "3", "--report", dir_ + "/soak.json"});
    EXPECT_EQ(repeat.code, 0) << repeat.err;
    EXPECT_TRUE(contains(repeat.out, "repeat 3/3: PASS\n")) << repeat.out;
    EXPECT_TRUE(contains(repeat.out, "3 of 3 repeats run: 3 passed, 0 did not\n"));
    for (int i = 1; i <= 3; ++i) {
        nlohmann::json r = nlohmann::json::parse(std::ifstream(dir_ + "/soak-" + std::to_string(i) + ".json"));
        EXPECT_EQ(r["repeat"], i);
    }
    // The only item selected fails in the first repeat, so the other four are not run.
    Session until = plan({"-k", "tight", "--repeat", "5", "--until-fail"});
    EXPECT_EQ(until.code, 1);
    EXPECT_TRUE(contains(until.out, "1 of 5 repeats run: 0 passed, 1 did not\n")) << until.out;
}

// A stop signal during one of --repeat N runs ends that repeat as an interrupted run, runs no
// further one, and exits 128 + its number.
TEST_F(KivhostSlicing, StopSignalDuringARepeatRunsNoFurtherRepeat) {
    // One second for each repeat leaves time for a signal sent after the first to arrive during
    // the second.
    std::string slow = write("slow.toml", "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\nseconds = 1\n"
                                          "[item.params]\ntype = \"acc\"\n");
    for (int signo : {SIGINT, SIGTERM}) {
        Session s = drive({"plan", slow, "--no-db", "--repeat", "4", "--report", dir_ + "/soak.json"}, dir_,
                          {{"repeat 1/4: PASS", "", signo}}, false, 30);
        // Repeat 1 finished and repeat 2 was cut, and both count as run: 2 of 4.
        EXPECT_EQ(s.code, 128 + signo) << s.out << s.err;
        EXPECT_FALSE(contains(s.out, "repeat 3/4")) << s.out;
        EXPECT_TRUE(contains(s.out, "2 of 4 repeats run")) << s.out;
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/soak-3.json"));
    }
}

// Each command's --help ends with examples of that command only.
TEST_F(KivhostSlicing, EachCommandsHelpShowsItsOwnExamples) {
    for (const std::string command : {"plan", "station", "run"}) {
        Session help = drive({command, "--help"}, dir_, {});
        EXPECT_EQ(help.code, 0);
        // find gives npos when the heading is missing, and substr would throw on that. Taking the
        // smaller of it and the size gives an empty text instead, and the next check fails with a
        // readable message.
        std::string examples = help.out.substr(std::min(help.out.size(), help.out.find("Examples:\n")));
        EXPECT_TRUE(contains(examples, "  kivhost " + command + " ")) << examples;
        // The command under test is skipped. 'sensors' and 'report' are looked for too, although
        // their own help is not run here.
        for (const std::string other : {"plan", "station", "run", "sensors", "report"})
            if (other != command) {
                EXPECT_FALSE(contains(examples, "  kivhost " + other + " ")) << command << ": " << examples;
            }
    }
    // The local variable hides the fixture's plan() within this test, hence drive() with the full
    // arguments.
    Session plan = drive({"plan", "--help"}, dir_, {});
    for (const char *option : {"--list", "-k ", "-x", "--repeat", "--until-fail", "--events", "--marginal"})
        EXPECT_TRUE(contains(plan.out.substr(plan.out.find("Examples:")), option)) << option;
}

// Selection as pytest does it: -k expressions whatever the case, items by number, --maxfail;
// the items left out are told apart in the report and counted alike on both end lines.
TEST_F(KivhostSlicing, ExpressionsNumbersAndMaxFail) {
    // The outcomes are given in plan order for all three items, including those left out, which
    // read NOT RUN. The code is 1 exactly when item 2 is among those that ran.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> outcomes;  // of the three items
        int code;
    };
    // For 'not (accelerometer and board) and not light', item 1 falls to the first part and item 3
    // to the second, leaving item 2. --item and -k together keep only items that both name: 1,2
    // with 'tight' leaves item 2. With --maxfail 2 the single failure is not enough to stop the
    // run.
    const std::vector<Case> cases = {
        {{"-k", "board"}, {"PASS", "NOT RUN", "PASS"}, 0},  // a part from the middle of a name
        {{"-k", "Board and not LIGHT"}, {"PASS", "NOT RUN", "NOT RUN"}, 0},
        {{"-k", "tight or light"}, {"NOT RUN", "FAIL", "PASS"}, 1},
        {{"-k", "not (accelerometer and board) and not light"}, {"NOT RUN", "FAIL", "NOT RUN"}, 1},
        {{"-k", "accelerometer board test"}, {"PASS", "NOT RUN", "NOT RUN"}, 0},  // words in a row: one name
        {{"--item", "2-3"}, {"NOT RUN", "FAIL", "PASS"}, 1},
        {{"--item", "1", "--item", "3"}, {"PASS", "NOT RUN", "PASS"}, 0},
        {{"--item", "1,2", "-k", "tight"}, {"NOT RUN", "FAIL", "NOT RUN"}, 1},
        {{"--maxfail", "1"}, {"PASS", "FAIL", "NOT RUN"}, 1},
        {{"--maxfail", "2"}, {"PASS", "FAIL", "PASS"}, 1},
    };
    std::string report = dir_ + "/r.json";
    for (const Case &c : cases) {
        std::string args;
        for (const std::string &a : c.args) args += a + " ";
        // Names the options in each failure message below, as the checks are the same for every
        // case.
        SCOPED_TRACE(args);
        std::vector<std::string> more = c.args;
        more.insert(more.end(), {"--report", report});
        Session s = plan(more);
        EXPECT_EQ(s.code, c.code) << s.out << s.err;
        nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
        // The report lists every item of the plan in its place, run or not, so an index means the
        // same item whatever was selected.
        for (size_t i = 0; i < c.outcomes.size(); ++i) EXPECT_EQ(j["items"][i]["outcome"], c.outcomes[i]) << i;
    }

    // The reasons: which choice left an item out, and the count of each on both end lines.
    Session s = plan({"--item", "1,2", "-k", "light or tight", "--report", report});
    nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(j["items"][0]["skipped"], "deselected");
    EXPECT_EQ(j["items"][0]["skipped_by"], "-k");
    EXPECT_EQ(j["items"][2]["skipped"], "deselected");
    EXPECT_EQ(j["items"][2]["skipped_by"], "--item");
    EXPECT_TRUE(contains(s.out, "deselected (--item)")) << s.out;
    EXPECT_TRUE(contains(s.out, "3 items: 0 passed, 1 failed, 0 errors, 0 not run, 2 deselected\n")) << s.out;
    // Deselected items leave the total, so it is 0 of 1 and not of 3. Items skipped by --maxfail
    // stay in it, as the '1 of 3' further down shows.
    EXPECT_TRUE(contains(s.out, "FAIL  0 of 1 items passed, 1 did not, 2 deselected\n")) << s.out;
    // Item 3 is left out by -k and also comes after the failure that stops the run. The selection
    // is the reason that is kept.
    s = plan({"--maxfail", "1", "-k", "accelerometer", "--report", report});
    j = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(j["items"][2]["skipped"], "deselected");
    s = plan({"--maxfail", "1", "--report", report});
    j = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(j["items"][2]["skipped"], "after failure");
    EXPECT_EQ(j["items"][2]["skipped_by"], "--maxfail");
    EXPECT_TRUE(contains(s.out, "not run: --maxfail stopped the run at an earlier failure")) << s.out;
    EXPECT_TRUE(contains(s.out, "3 items: 1 passed, 1 failed, 0 errors, 1 not run\n")) << s.out;
    EXPECT_TRUE(contains(s.out, "FAIL  1 of 3 items passed, 1 did not, 1 not run\n")) << s.out;

    struct Bad {
        std::vector<std::string> args;
        std::string message;
    };
    // Columns count from 1: in 'light and or tight' the misplaced 'or' starts at 11. One hundred
    // brackets go past the limit of 64 levels. In the case of --item 3 with 'accelerometer', each
    // choice fits an item by itself, but no item fits both.
    const std::vector<Bad> bad = {
        {{"-k", "not"}, "-k 'not': a name, 'not' or '(' expected at its end"},
        {{"-k", "(light or"}, "-k '(light or': a name, 'not' or '(' expected at its end"},
        {{"-k", "light)"}, "-k 'light)': ')' without its '(' at column 6"},
        {{"-k", "light tight)"}, "')' without its '(' at column 12"},
        {{"-k", "light and or tight"}, "a name, 'not' or '(' expected at column 11"},
        {{"-k", "'light"}, "the quote ' is not closed"},
        {{"-k", std::string(100, '(') + "light" + std::string(100, ')')}, "more than 64 levels deep"},
        {{"-k", "gyro or hall"}, "no item's name holds 'gyro or hall'"},
        {{"--item", "0"}, "--item '0': the plan has no item 0, only 1 to 3"},
        {{"--item", "2,4"}, "the plan has no item 4, only 1 to 3"},
        {{"--item", "x"}, "--item 'x': 'x' is no item number (1, 3,5 or 2-4)"},
        {{"--item", "1,"}, "'' is no item number"},
        {{"--item", "3-1"}, "the range 3-1 runs backwards"},
        {{"--item", "3", "-k", "accelerometer"}, "no item's name holds 'accelerometer' among the items --item names"},
        {{"--maxfail", "0"}, "--maxfail"},
    };
    for (const Bad &b : bad) {
        Session refused = plan(b.args);
        EXPECT_EQ(refused.code, 2) << b.message;
        EXPECT_TRUE(contains(refused.err, b.message)) << refused.err;
    }
}

// The event stream read through a pipe as a dashboard reads it, line by line.
TEST_F(KivhostSlicing, EventStreamFollowsTheRunThroughAPipe) {
    // With '-' the events take standard output for themselves, so a table line or a verdict among
    // them would break a reader. The loop below finds any such line.
    Session s = plan({"--events", "-", "--serial", "SN-5"});
    EXPECT_EQ(s.code, 1) << s.err;
    std::istringstream lines(s.out);
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(lines, line);) {
        // The last argument turns exceptions off: a bad line gives a discarded value, and the
        // check can then print the line itself.
        nlohmann::json e = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(e.is_discarded()) << "not one JSON object per line: " << line;
        events.push_back(e);
    }
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "run_started");
    EXPECT_EQ(events.front()["identity"]["serial"], "SN-5");
    std::vector<std::string> finished;
    size_t measurements = 0;
    for (const auto &e : events) {
        // Adds 1 for each measurement event and 0 for any other.
        measurements += e["event"] == "measurement";
        if (e["event"] == "item_finished") finished.push_back(e["item"].get<std::string>() + "|" + e["outcome"].get<std::string>());
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"accelerometer board test|PASS", "tight accelerometer|FAIL",
                                                  "light board test|PASS"}));
    // x, y and z for each of the two accelerometer items and one value for the light: 3 + 3 + 1.
    EXPECT_EQ(measurements, 7u);
    const nlohmann::json &end = events.back();
    EXPECT_EQ(end["event"], "run_finished");
    EXPECT_EQ(end["outcome"], "FAIL");
    ASSERT_EQ(end["failed"].size(), 1u);
    // The final event repeats why the item failed, so a reader need not have kept the earlier
    // ones.
    EXPECT_TRUE(contains(end["failed"][0]["message"], "outside [9.00000, 9.50000] m/s²")) << end;

    // A stream that cannot be written fails the run as a report does; nothing hangs.
    Session full = plan({"--events", "/dev/full"});
    EXPECT_EQ(full.code, 3);
    EXPECT_TRUE(contains(full.err, "cannot write --events '/dev/full': No space left on device")) << full.err;
    // A reader that goes away (head) is told as a FIFO's would be.
    std::string script = write("head.sh", "'" + kKivhost + "' plan '" + plan_ + "' --no-db --events - 2>'" + dir_ +
                                              "/err' | head -c 10 >/dev/null\nexit ${PIPESTATUS[0]}\n");
    // XDG_DATA_HOME points into the test's folder, so data kept by default does not go to the
    // user's own. A run that hangs is ended by timeout, whose code 124 fails the check below.
    int status = std::system(("XDG_DATA_HOME='" + dir_ + "' timeout 60 bash '" + script + "'").c_str());
    // std::system returns a wait status, from which the exit code must be taken. Death by SIGPIPE
    // would show as 141 here, not as the 3 of a reported write error.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(contents(dir_ + "/err"), "kivhost: cannot write --events '-': standard output's reader went away\n");
}

// Items are numbered from 1 by their place in the plan (as run_started lists them), whatever
// ran; run_finished names as failed only items that ran and did not pass, not those that -x or
// -k left out. -k takes text from anywhere in a name.
TEST_F(KivhostSlicing, EventIndexesArePlacesInThePlanAndFailedOnlyWhatRan) {
    // Both lists hold places in the plan. 'board' gives {1, 3}: were the items that ran numbered
    // in a row, it would be {1, 2}.
    struct Case {
        std::vector<std::string> args;
        std::vector<int> started, failed;
    } cases[] = {
        {{"-k", "light"}, {3}, {}},
        {{"-k", "board"}, {1, 3}, {}},
        {{"-k", "accelerometer"}, {1, 2}, {2}},
        {{"-x"}, {1, 2}, {2}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"--events", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Session s = plan(args);
        EXPECT_EQ(s.code, c.failed.empty() ? 0 : 1) << c.args[0] << s.err;
        std::istringstream lines(s.out);
        // Filled from run_started, which must come before the first item_started. In the other
        // order it would be empty, and the range check below would stop the test.
        nlohmann::json listed;
        std::vector<int> started, failed;
        for (std::string line; std::getline(lines, line);) {
            nlohmann::json e = nlohmann::json::parse(line);
            if (e["event"] == "run_started") listed = e["items"];
            if (e["event"] == "item_started") {
                int index = e["index"];
                started.push_back(index);
                ASSERT_TRUE(index >= 1 && index <= static_cast<int>(listed.size())) << line;
                // Places count from 1 and JSON arrays from 0, hence the minus one. The range check
                // just above keeps the access inside the array.
                EXPECT_EQ(e["item"], listed[index - 1]["name"]) << line;
            }
            if (e["event"] == "run_finished")
                for (const auto &f : e["failed"]) failed.push_back(f["index"]);
        }
        EXPECT_EQ(started, c.started) << c.args.back();
        EXPECT_EQ(failed, c.failed) << c.args.back();
    }
}

// z of a phone lying still is 9.8 (± 0.03): in [9.6, 13.6] it is 5 % of the window from the low
// limit, marginal at the default 10 %, not at 4 %; x, in the middle of [-0.5, 0.5], never is.
TEST_F(KivhostSlicing, MarginalValuesAreMarkedInEveryOutput) {
    // The window is 4 wide and z lies 0.2 above its lower end, give or take 0.03, so 4.25 % to
    // 5.75 % of it. Both thresholds, 10 % and 4 %, stay outside that spread, so the noise cannot
    // change either result.
    std::string near = write("near.toml", "name = \"n\"\n[defaults]\nmodule = \"kivhost\"\ndelay = 20\n" +
                                              board_item("near accelerometer", "acc",
                                                         kAxes + "z_min_limit = 9.6\nz_max_limit = 13.6\n"));
    std::string report = dir_ + "/m.json", events = dir_ + "/m.jsonl";
    Session s = drive({"plan", near, "--report", report, "--events", events, "--db", dir_ + "/m.sqlite"}, dir_, {});
    // A marginal value is still a pass: the exit code stays 0 and only the marks change.
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_TRUE(contains(s.out, "PASS  1 of 1 items passed (1 marginal)")) << s.out;
    EXPECT_TRUE(contains(s.out, " (marginal) [9.60000, 13.60000]")) << s.out;
    nlohmann::json j = nlohmann::json::parse(std::ifstream(report));
    const auto &reported = j["items"][0]["measurements"]["reported"];
    // The values are in the order x, y, z, so index 0 is x and index 2 is z. One marginal value is
    // enough to mark the whole item.
    EXPECT_EQ(reported[0]["marginal"], false);
    EXPECT_EQ(reported[2]["marginal"], true);
    EXPECT_EQ(j["items"][0]["marginal"], true);
    // Reads the whole event file into a string. The temporary stream lives until the end of the
    // full statement, so its buffer is still valid while the string is built.
    EXPECT_TRUE(contains(std::string(std::istreambuf_iterator<char>(std::ifstream(events).rdbuf()), {}),
                         "\"marginal\":true"));
    // The database has no column for it yet: the item's message says it.
    EXPECT_TRUE(contains(sql(dir_ + "/m.sqlite", "SELECT verdict, message FROM items"), "PASS|marginal: z = 9.8"));
    // At 4 % the margin ends at 9.76, below the lowest z expected, 9.77, so the same reading is no
    // longer marked.
    Session strict = drive({"plan", near, "--no-db", "--marginal", "4", "--report", report}, dir_, {});
    j = nlohmann::json::parse(std::ifstream(report));
    EXPECT_EQ(j["items"][0]["measurements"]["reported"][2]["marginal"], false);
}

}  // namespace
