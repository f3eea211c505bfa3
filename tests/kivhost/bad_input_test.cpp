// Bad input of every command: refused in one line with status 2 before anything runs.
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

// Starts kivhost as a process with faulty command lines, device profiles and plans, and checks the
// refusal from outside: its exit status, its standard error and what it left behind. The first
// test writes its broken files up front, then walks a table of argument lists, each with a
// fragment of the expected message. The second builds one plan per row and is stricter: the error
// must begin with the plan's path, line and column, and neither a database nor a report may
// appear. It ends with the opposite case, a plan that lets a bad limit through, so that the module
// runs and fails the item itself.
class KivhostBadInput : public KivhostFiles {};

// Bad input: one clear line on stderr, exit status 2, and nothing run (no module output).
TEST_F(KivhostBadInput, BadInputIsRefusedBeforeAnythingRuns) {
    // The value is missing after "type = ", seven characters long, so the expected position is
    // 3:8, where the value should start.
    write("syntax.toml", "[[sensor]]\nname = \"a\"\ntype = \n");
    // A profile takes the type as a number, as typo.toml below does; the name "acc" is good only
    // as a pcba parameter.
    write("badtype.toml", "[[sensor]]\nname = \"a\"\ntype = \"acc\"\n");
    // The type is valid here, which leaves the misspelt key as the one thing to refuse.
    write("typo.toml", "[[sensor]]\nname = \"a\"\ntype = 1\nnosie = 0.1\n");
    // The profile names the sample file without a folder, but the expected message holds its full
    // path in the test's folder.
    write("badcsv.toml", one_accelerometer("{ kind = \"replay\", file = \"bad.csv\" }"));
    write("bad.csv", "x,y,z\n1,2,3\n1,two,3\n");
    // The table header lacks its closing bracket: "[item.params" is 12 characters, hence the
    // expected 4:13.
    write("badplan.toml", "[[item]]\nname = \"a\"\nsubcmd = \"pcba\"\n[item.params\n");
    write("noseconds.toml", "[[item]]\nname = \"stream\"\nsubcmd = \"kiv\"\n");
    // An ASSERT, because without the fifo its case would meet a missing file and another message.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // would block a reader for ever
    // Reading /dev/zero never reaches an end. Here it is reached through a profile's replay
    // signal; a row of the table also passes it as the profile itself.
    write("zeroreplay.toml", one_accelerometer("{ kind = \"replay\", file = \"/dev/zero\" }"));
    // The largest 32-bit signed integer still fits an int, so it takes the range check, not the
    // number parser, to refuse it.
    write("listcount.toml", "[faults]\nlist_count = 2147483647\n");
    // TOML has inf as a valid float, so this gets past the parser and must fail on the upper bound
    // of 604800. On the command line the same word is refused earlier, as no decimal number.
    write("infseconds.toml", "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = inf\n");
    write("hugetimeout.toml", "[[item]]\nname = \"s\"\nsubcmd = \"pcba\"\ntimeout = 1e10\n");
    write("misspelt.toml", "[defaults]\ndelay = 20\n\n[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n[item.params]\n"
                           "type = \"acc\"\nz_min_limt = 9.3\n");
    // Unlike an unknown parameter, an unknown limit is reported at its value: "min_rate = " is 11
    // characters, so 6:12.
    write("badlimit.toml", "[[item]]\nname = \"s\"\nsubcmd = \"kiv\"\nseconds = 1\n[item.limits]\nmin_rate = 45\n");
    const std::string d = dir_ + "/";
    // The message is a fragment that may stand anywhere in the error; a row that must pin a
    // position includes the file, line and column in it.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A suggestion is expected only for a near miss: 'paln' gets 'plan', 'frobnicate' gets just
    // the list of commands. The row with "/./r.json" spells one path in two ways, so comparing the
    // two options as text would not catch it. Bytes that are not UTF-8 go in raw and must come
    // back escaped, "\xff" as four printable characters.
    const Case cases[] = {
        {{"run", "pcba", "type"}, "malformed parameter 'type': expected key=value"},
        {{"run", "pcba", "=acc"}, "malformed parameter '=acc'"},
        {{"run", "--bogus", "pcba"}, "--bogus"},
        {{"frobnicate"}, "unknown command 'frobnicate' (info, sensors, run, plan, station, stats, history, limits, import-log, report, sync, db, serve;"},
        {{"paln", "x.toml"}, "unknown command 'paln' (did you mean 'plan'?) (info, sensors,"},
        {{"run", "pcba", "--devise", "x.toml"}, "unknown option '--devise' for run (did you mean '--device'?)"},
        {{"plan", "x.toml", "--juint", "j.xml"}, "unknown option '--juint' for plan (did you mean '--junit'?)"},
        {{"run", "pcbx"}, "unknown sub-command 'pcbx' (did you mean 'pcba'?); --allow-unknown-params passes it on"},
        {{"run", "pcba", "type=acx"}, "unknown sensor type 'acx' (did you mean 'acc'?); --allow-unknown-params"},
        {{"run", "pcba", "type=acc", "z_min_limit=abc"}, "z_min_limit 'abc' is not a decimal number"},
        {{"run", "pcba", "type=acc", "z_min_limit=9,3"}, "z_min_limit '9,3' is not a decimal number"},
        {{"run", "pcba", "type=acc", "z_min_limit=10.3", "z_max_limit=9.3"}, "z_min_limit 10.3 is above z_max_limit 9.3"},
        // An empty value is no "not given": it would stream for ever, write nothing or run the good phone.
        {{"run", "kiv", "type=acc", "--seconds", ""}, "--seconds: the value is empty"},
        {{"run", "kiv", "type=acc", "--seconds", "0x10"}, "--seconds: '0x10' is not a decimal number"},
        {{"run", "pcba", "type=acc", "--timeout", "1e1x"}, "--timeout: '1e1x' is not a decimal number"},
        {{"run", "pcba", "type=acc", "--device", ""}, "--device: the value is empty"},
        {{"run", "pcba", "type=acc", "--log-file", ""}, "--log-file: the value is empty"},
        {{"run", "pcba", "type=acc", "--log-level", "0x3"}, "--log-level: '0x3' is not a decimal number"},
        {{"plan", kSource + "/plans/phone.toml", "--db", ""}, "--db: the value is empty"},
        {{"plan", kSource + "/plans/phone.toml", "--report", ""}, "--report: the value is empty"},
        {{"plan", kSource + "/plans/phone.toml", "--junit", ""}, "--junit: the value is empty"},
        {{"stats", "--plan", ""}, "--plan: the value is empty"},
        {{"limits", "--from-passing", "--sigma", "0x6"}, "--sigma: '0x6' is not a decimal number"},
        {{"run", "pcba", "type=acc", "z_min_limt=9.3"},
         "unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)"},
        {{"run", "calibration", "type=acc", "module=x"}, "unknown parameter 'module' for calibration"},
        {{"plan", d + "misspelt.toml"},
         d + "misspelt.toml:9:1: unknown parameter 'z_min_limt' for pcba (did you mean 'z_min_limit'?)"},
        {{"plan", d + "badlimit.toml"}, d + "badlimit.toml:6:12: unknown stream limit 'min_rate' (did you mean 'min_rate_hz'?)"},
        {{"run", "kiv", "type=acc", "--mean", "z=9.9"}, "--mean: expected AXIS=LOW,HIGH"},
        {{"run", "kiv", "type=acc", "--min-rate-hz", "60", "--max-rate-hz", "50"}, "min_rate_hz is above max_rate_hz"},
        {{"run", "kiv", "type=acc", "--max-gap-ms", "nan"}, "--max-gap-ms: 'nan' is not a decimal number"},
        {{"run", "pcba", "type=acc", "--min-rate-hz", "10"}, "stream limits apply only to \"kiv\""},
        {{"run", "pcba", "--device", d + "missing.toml"}, "cannot read device profile '" + d + "missing.toml': No such file"},
        {{"plan", d + "missing.toml"}, "cannot read test plan '" + d + "missing.toml': No such file"},
        {{"plan", dir_}, "Is a directory"},
        {{"run", "pcba", "--device", d + "syntax.toml"}, d + "syntax.toml:3:8: "},
        {{"plan", d + "badplan.toml"}, d + "badplan.toml:4:13: "},
        {{"run", "pcba", "--device", d + "badtype.toml"}, d + "badtype.toml:3:8: unknown sensor type 'acc'"},
        {{"run", "pcba", "--device", d + "typo.toml"}, "unknown key 'nosie' in sensor"},
        {{"run", "pcba", "--device", d + "badcsv.toml"}, d + "bad.csv:3: expected one to three numbers"},
        {{"plan", d + "noseconds.toml"}, "needs a seconds duration"},
        {{"run", "pcba", "--module", d + "missing.so"}, "cannot load module '" + d + "missing.so'"},
        {{"run", "pcba", "--module", KIV_LIB_DIR "/libsimdevice.so"}, "has no symbol KIV"},
        {{"run", "pcba", "--calibration", d + "missing.so"}, "cannot load calibration library"},
        {{"plan", kSource + "/plans/phone.toml", "--report", d + "no/such/dir.json"}, "cannot write report"},
        {{"plan", kSource + "/plans/phone.toml", "--report", d + "r.json", "--junit", dir_ + "/./r.json"},
         "--report and --junit name the same file"},
        {{"run", "pcba", "--device", "/dev/zero"}, "cannot read device profile '/dev/zero': not a regular file"},
        // A server would refuse the run's text after the unit was tested.
        {{"plan", kSource + "/plans/phone.toml", "--serial", "SN\xff"}, "--serial: 'SN\\xff' holds bytes that are no UTF-8"},
        {{"plan", kSource + "/plans/phone.toml", "--operator", "op\xc3"}, "--operator: 'op\\xc3' holds bytes"},
        {{"station", kSource + "/plans/phone.toml", "--line", "L\xfe"}, "--line: 'L\\xfe' holds bytes"},
        {{"plan", d + "fifo"}, "cannot read test plan '" + d + "fifo': not a regular file"},
        {{"run", "pcba", "--device", d + "zeroreplay.toml"}, "cannot read sample file '/dev/zero': not a regular file"},
        {{"run", "pcba", "--device", d + "listcount.toml"}, "integer 2147483647 is outside -4095 to 4096"},
        {{"run", "kiv", "--seconds", "nan"}, "--seconds: 'nan' is not a decimal number"},
        {{"run", "kiv", "--seconds", "0"}, "--seconds must be above 0"},
        {{"run", "kiv", "--seconds", "1e19"}, "--seconds must be at most 604800 (a week)"},
        {{"run", "pcba", "--timeout", "nan"}, "--timeout: 'nan' is not a decimal number"},
        {{"run", "pcba", "--timeout", "inf"}, "--timeout: 'inf' is not a decimal number"},
        {{"run", "pcba", "--timeout", "1e9"}, "--timeout must be at most 604800 (a week)"},
        {{"plan", d + "infseconds.toml"}, d + "infseconds.toml:4:11: seconds must be at most 604800 (a week)"},
        {{"plan", d + "hugetimeout.toml"}, d + "hugetimeout.toml:4:11: timeout must be at most 604800 (a week)"},
    };
    // The checks are EXPECTs, so one failing row does not hide those after it; each prints its
    // message or the error to tell the rows apart.
    for (const Case &c : cases) {
        Outcome o = run_kivhost(c.args);
        EXPECT_EQ(o.exit_code, 2) << c.message << "\n" << o.err;
        EXPECT_TRUE(contains(o.err, "kivhost: ") && contains(o.err, c.message)) << c.message << "\n" << o.err;
        // Counts newlines, so both a second line and a last line without its newline fail.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.out, "") << c.message;
    }
}

}  // namespace

namespace {

class KivhostTypos : public KivhostFiles {};

// A line engineer's day of typos in a plan: each would have reached the module and been stored
// as a phone's result (a pass for a limit read as 0, a fail of every phone for a misspelt type).
// Each is refused at its line with status 2 before the module loads, and no result is stored.
TEST_F(KivhostTypos, EveryTypoOfAPlanIsRefusedBeforeTheModuleLoads) {
    const std::string item = "[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"acc\"\n";
    // The error is what follows the plan's path in the message, from the colon before the line
    // number on.
    struct Case {
        std::string plan, error;
    };
    const Case cases[] = {
        {item + "z_min_limit = \"abc\"\n", ":6:1: z_min_limit 'abc' is not a decimal number"},
        {item + "z_min_limit = \"9,3\"\n", ":6:1: z_min_limit '9,3' is not a decimal number"},
        {item + "z_min_limit = 10.3\nz_max_limit = 9.3\n", ":6:1: z_min_limit 10.3 is above z_max_limit 9.3"},
        {"[defaults]\nz_max_limit = \"1O.3\"\n" + item, ":2:1: z_max_limit '1O.3' is not a decimal number"},
        {"[[item]]\nname = \"acc\"\nsubcmd = \"pcab\"\n", ":3:10: unknown sub-command 'pcab' (did you mean 'pcba'?)"},
        {"[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\nparams = { type = \"acx\" }\n",
         ":4:12: unknown sensor type 'acx' (did you mean 'acc'?)"},
        {item + item, ":6:1: a second item named 'acc' (the first is at "},
        {"[item]\nname = \"acc\"\nsubcmd = \"pcba\"\n", ":1:1: [item] is one table: each item of a plan is an [[item]]"},
        {item + "[item.limits]\nmin_rate_hz = 1\n", ":6:1: limits apply only to \"kiv\" items"},
        {"[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\ntimout = 3\n", ":4:1: unknown key 'timout' in item (did you mean 'timeout'?)"},
        // A NUL would cut the name short in the database, an escape drive the terminal.
        {"[[item]]\nname = \"nul\\u0000item\"\nsubcmd = \"pcba\"\n",
         ":2:8: the item name 'nul\\x00item' holds the control character U+0000; a name is printable text"},
        {"name = \"e\\u001b]0;OWNED\\u0007\"\n" + item, ":1:8: the plan name 'e\\x1b]0;OWNED\\x07' holds the control character U+001B"},
        {"station = \"ST\\u0085\"\n" + item, ":1:11: the station 'ST\\u0085' holds the control character U+0085"},
    };
    // The rows share this path and nothing removes the file between them, so one row that stores a
    // result makes the later rows fail as well; look at the first failure.
    std::string db = dir_ + "/history.sqlite";
    for (const Case &c : cases) {
        std::string plan = write("plan.toml", c.plan);
        Outcome o = run_kivhost({"plan", plan, "--db", db, "--report", dir_ + "/r.json"});
        EXPECT_EQ(o.exit_code, 2) << c.plan;
        // Searching backwards from position 0 can match only there, so this is a test for "starts
        // with". What follows is left open, as in the duplicate item's row, which stops before the
        // first item's position.
        EXPECT_EQ(o.err.rfind("kivhost: " + plan + c.error, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.out, "");
        // access returns 0 when the file exists, so even an empty database created before the
        // refusal fails here.
        EXPECT_NE(access(db.c_str(), F_OK), 0) << "a result was stored: " << c.plan;
        EXPECT_NE(access((dir_ + "/r.json").c_str(), F_OK), 0) << "a report was written: " << c.plan;
    }
    // Passed on raw, for a module that reads more, each reaches the module as written.
    // (z's high left out on purpose: the item says so, as --allow-unknown-params does not.)
    std::string raw = write("raw.toml", "allow_unknown_params = true\n[[item]]\nname = \"acc\"\nsubcmd = \"pcba\"\n"
                                        "missing_limit_is_zero = true\n[item.params]\ntype = \"acc\"\nz_min_limit = \"abc\"\n");
    // This is the first row's "abc" again, now let past the check by the plan's own key. The run
    // does reach a result, and --no-db keeps it out of any database.
    Outcome o = run_kivhost({"plan", raw, "--no-db", "--log-level", "3"});
    EXPECT_EQ(o.exit_code, 1) << o.err;  // x and y read as 0 pass, z's limits [0, 0] do not
    // The plan gives no limits for x, so zeros in the module's own output show that it ran and
    // took the missing ones as 0.
    EXPECT_TRUE(contains(o.out, "limitation for sensor(Acc): x(min=0.00000,max=0.00000)")) << o.out;
}

}  // namespace
