// kivhost report --html: the page of a plan's report and of the results database.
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

// `kivhost report --html`: the page of a plan's JSON report, read as a file and, where Debian's
// chromium is installed, drawn by a headless browser.
class KivhostHtml : public KivhostFiles {
  protected:
    // The line-check plan on its phone: every outcome, a board test, a judged stream.
    std::string line_check_report() {
        std::string report = dir_ + "/report.json";
        Outcome o = run_kivhost({"plan", write("plan.toml", kLineCheckPlan), "--device",
                                 write("line.toml", kLineCheckProfile), "--report", report, "--serial", "SN-42",
                                 "-q"});
        // Exit status 1 is what the plan should give, as some of its items fail by design. Callers
        // get only the report's path, so a wrong status is noted here and the test goes on.
        EXPECT_EQ(o.exit_code, 1) << o.out << o.err;
        return report;
    }

    // The report with text that would end a <script> element or a line of script in every
    // name, and values that are not finite.
    std::string hostile_report() {
        // The report is parsed and edited in memory, then saved under another name, so report.json
        // stays as kivhost wrote it.
        nlohmann::json j = read_json(line_check_report());
        j["plan"]["name"] = kHostile;
        j["items"][0]["name"] = kHostile;
        j["items"][2]["stream"]["sensor"] = kHostile;  // in the charts' titles
        // A reference, so that the edits below land in `j`. Index 2 is z, the measurement that the
        // page must then show as "z = nan".
        auto &z = j["items"][0]["measurements"]["reported"][2];
        z["value"] = nullptr;
        z["value_text"] = "nan";
        // Index 1 is the second attempt and index 0 its x. The page must show it as "attempt 2
        // inf" in the title of the x chart and as null among that chart's values.
        j["items"][0]["measurements"]["attempts"][1]["measurements"][0]["value"] = nullptr;
        j["items"][0]["measurements"]["attempts"][1]["measurements"][0]["value_text"] = "inf";
        // The fourth reading of the stream: x and y have no finite value while z has one, so only
        // some axes get a gap at this point.
        j["items"][2]["results"][3]["text"] = "Acc\nx = nan\ny = inf\nz = 9.81\n";
        return write("hostile.json", j.dump());
    }

    // Binary, so that the bytes of a PNG or of UTF-8 text arrive unchanged. A file that cannot be
    // opened reads as an empty string, which the checks on its content then catch.
    std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Each piece tries another way out of its place: a closing tag, a script that would set
    // data-render to "hacked", an opened HTML comment, U+2028 (a line end to older JavaScript
    // parsers), an ampersand and double quotes.
    static constexpr const char *kHostile =
        "</script><script>document.body.dataset.render='hacked'</script><!-- \u2028 & \"x\"";
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The tags counted in these tests cannot overlap themselves.
size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The JSON block the page's script draws from.
std::string page_data(const std::string &page) {
    // The opening tag must match to the letter, attributes in this order. When it is absent the
    // result is empty, and parsing that as JSON throws, which fails the calling test.
    const std::string open = "<script type=\"application/json\" id=\"kiv-data\">";
    size_t from = page.find(open);
    if (from == std::string::npos) return "";
    from += open.size();
    return page.substr(from, page.find("</script>", from) - from);
}

TEST_F(KivhostHtml, PageHoldsTheRunsTableAndAChartPerPlot) {
    std::string report = line_check_report(), html = dir_ + "/page.html";
    Outcome o = run_kivhost({"report", "--html", html, report});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // Six charts: x, y and z of the stream, and x, y and z of the board test's attempts.
    EXPECT_EQ(o.out, html + ": 5 items, 6 charts\n");
    std::string page = read(html);
    // Self-contained: nothing fetched from elsewhere.
    EXPECT_FALSE(contains(page, "<script src") || contains(page, "<link") || contains(page, "url(")) << page.substr(0, 400);
    EXPECT_TRUE(contains(page, "Chart.js v"));
    EXPECT_EQ(count_of(page, "<canvas"), 6u);
    EXPECT_TRUE(contains(page, "<tr><th>serial</th><td>SN-42</td></tr>"));
    // The module stuck in the gyroscope's test, so the run did not finish.
    EXPECT_TRUE(contains(page, "<span class=\"banner warn\">INCOMPLETE</span>5 items: 1 passed, 2 failed, 1 error, "
                               "1 not run (the run did not finish)"));
    // Class and text are matched as one cell, for example <td class="verdict v-fail">FAIL</td>, so
    // a verdict shown in the colour of another does not pass.
    for (const char *verdict : {"v-fail\">FAIL", "v-pass\">PASS", "v-error\">ERROR", "v-not-run\">NOT RUN"})
        EXPECT_TRUE(contains(page, "<td class=\"verdict " + std::string(verdict) + "</td>")) << verdict;
    // 11.78 lies above the upper limit of 10.3, so the value carries the "out" class and the
    // cross, and the reason is told again in a cell of its own.
    EXPECT_TRUE(contains(page, "<span class=\"m out\">z = 11.78000 ✗ <span class=\"lim\">[9.30000, 10.30000]</span> m/s²</span>"));
    EXPECT_TRUE(contains(page, "<td>z = 11.78000 outside [9.30000, 10.30000] m/s²</td>"));
    EXPECT_TRUE(contains(page, "<td>failed (status -1), as the item expects</td>"));
    EXPECT_TRUE(contains(page, "no answer from module_run within 0.50 s"));

    nlohmann::json data = nlohmann::json::parse(page_data(page));
    ASSERT_EQ(data["charts"].size(), 6u);
    std::vector<std::string> charts;
    for (const auto &c : data["charts"]) charts.push_back(c["kind"].get<std::string>() + " " + c["title"].get<std::string>());
    // The order matters to these tests: they pick charts by index, 0 to 2 for the stream's axes
    // and 3 to 5 for the attempts' axes.
    EXPECT_EQ(charts, (std::vector<std::string>{"stream Acc x", "stream Acc y", "stream Acc z", "attempts x (m/s²)",
                                                 "attempts y (m/s²)", "attempts z (m/s²)"}));
    const auto &z = data["charts"][5];
    EXPECT_EQ(z["labels"], nlohmann::json::parse(R"(["attempt 1", "attempt 2", "attempt 3"])"));
    // All three attempts read 11.78, above the high limit of 10.3, so the chart must be marked as
    // failed.
    EXPECT_EQ(z["values"], nlohmann::json::parse("[11.78, 11.78, 11.78]"));
    EXPECT_EQ(z["low"], 9.3);
    EXPECT_EQ(z["high"], 10.3);
    EXPECT_TRUE(z["failed"].get<bool>());
    const auto &stream_z = data["charts"][2];
    EXPECT_EQ(stream_z["points"].size(), 25u);  // every reading of half a second at 50 Hz
    // The stream is judged by a lower limit of its own, 9.7, and not by the 9.3 of the board test.
    EXPECT_EQ(stream_z["low"], 9.7);
}

TEST_F(KivhostHtml, TextFromTheReportStaysText) {
    std::string html = dir_ + "/page.html";
    Outcome o = run_kivhost({"report", "--html", html, hostile_report()});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::string page = read(html);
    EXPECT_EQ(count_of(page, "<script"), 3u);  // the data, Chart.js, the page's own
    // As many closing tags as opening ones: a name that slipped through unescaped would add to
    // either count.
    EXPECT_EQ(count_of(page, "</script>"), 3u);
    // Inside a script element, "<!--" followed by "<script" makes an HTML parser pass over the
    // next closing tag, so the opener must not appear raw even in the data.
    EXPECT_EQ(count_of(page, "<!--"), 0u);
    // In the table the text is escaped as HTML entities. U+2028 may stay as it is there, since it
    // is harmful only in script.
    EXPECT_TRUE(contains(page, "<h1>Plan &lt;/script&gt;&lt;script&gt;document.body.dataset.render=&apos;hacked&apos;"
                               "&lt;/script&gt;&lt;!-- \u2028 &amp; &quot;x&quot;</h1>"));
    std::string data = page_data(page);
    EXPECT_FALSE(contains(data, "\u2028"));
    // In the data the same characters are JSON escapes, so a JSON parser gives the script the
    // original text back. The doubled backslashes here stand for single ones in the page.
    EXPECT_TRUE(contains(data, "\\u003c/script\\u003e\\u003cscript\\u003e"));
    EXPECT_TRUE(contains(data, "\\u2028 \\u0026 \\\"x\\\""));
    // Values that are not finite are text in the table and in the chart's title, gaps in its plot.
    EXPECT_TRUE(contains(page, "<span class=\"m out\">z = nan ✗"));
    nlohmann::json charts = nlohmann::json::parse(data)["charts"];
    EXPECT_EQ(charts[3]["title"], "x (m/s²): attempt 2 inf");
    EXPECT_EQ(charts[3]["values"][1], nullptr);
    // The first number of the point is copied from the page itself, so only the null in place of
    // the fourth reading's x is judged.
    EXPECT_EQ(charts[0]["points"][3], nlohmann::json::parse("[" + charts[0]["points"][3][0].dump() + ", null]"));
}

TEST_F(KivhostHtml, BadReportIsRefusedInOneLine) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // would block a reader for ever
    std::string d = dir_ + "/";
    struct Case {
        std::string report, error;
    };
    // The write() calls run while the array is built, so every file exists before the first case
    // runs. In deep.json the hundred nested arrays go past the limit of 64 levels.
    const Case cases[] = {
        {d + "missing.json", "cannot read report '" + d + "missing.json': No such file or directory"},
        {dir_, "cannot read report '" + dir_ + "': Is a directory"},
        {d + "fifo", "cannot read report '" + d + "fifo': not a regular file"},
        {"/dev/zero", "cannot read report '/dev/zero': not a regular file"},
        {write("empty.json", ""), "cannot read report '" + d + "empty.json': not JSON"},
        {write("text.json", "PASS\n"), "cannot read report '" + d + "text.json': not JSON"},
        {write("list.json", "[1, 2]"), "cannot read report '" + d + "list.json': not a kivhost plan report (no plan and items)"},
        {write("junit.json", R"({"plan": {"name": "p"}, "items": [1]})"),
         "cannot read report '" + d + "junit.json': an item is not an object"},
        {write("deep.json", R"({"plan": {}, "items": [)" + std::string(100, '[') + std::string(100, ']') + "]}"),
         "cannot read report '" + d + "deep.json': nested more than 64 levels deep, not a kivhost plan report"},
    };
    // /dev/zero never ends and the fifo has no writer, so both must be refused by their type,
    // without waiting for content.
    for (const Case &c : cases) {
        Outcome o = run_kivhost({"report", "--html", d + "page.html", c.report}, 20);
        EXPECT_EQ(o.exit_code, 2) << c.report;
        EXPECT_EQ(o.err, "kivhost: " + c.error + "\n");
        EXPECT_EQ(o.out, "");
        // All cases name the same page, so this holds only as long as no earlier case has created
        // it either.
        EXPECT_NE(access((d + "page.html").c_str(), F_OK), 0) << c.report;
    }
}

TEST_F(KivhostHtml, PageThatCannotBeWrittenFailsWithStatus3) {
    std::string report = line_check_report(), before = read(report);
    struct Case {
        std::string html, error;
        int code;
    };
    const Case cases[] = {
        {"/dev/full", "cannot write HTML page '/dev/full': No space left on device", 3},
        {dir_ + "/none/page.html", "cannot write HTML page '" + dir_ + "/none/page.html': No such file or directory", 3},
        {report, "--html '" + report + "' and the report '" + report + "' name the same file", 2},
    };
    for (const Case &c : cases) {
        Outcome o = run_kivhost({"report", "--html", c.html, report});
        EXPECT_EQ(o.exit_code, c.code) << c.html;
        EXPECT_EQ(o.err, "kivhost: " + c.error + "\n");
    }
    EXPECT_EQ(read(report), before);
    Outcome o = run_command({"/bin/sh", "-c", "'" + kKivhost + "' report --html '" + dir_ + "/page.html' '" + report +
                                                  "' > /dev/full"});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(o.err, "kivhost: cannot write standard output: No space left on device\n");
    // No temporary file left beside the report.
    Outcome listing = run_command({"/bin/ls", "-A", dir_});
    EXPECT_EQ(listing.out, "line.toml\npage.html\nplan.toml\nreport.json\n");
}

// The line check's accelerometer board test, which the offset accelerometer fails, and a
// light board test.
std::string board_plan() {
    std::string plan = kLineCheckPlan;
    // Keeps the plan up to the item named "hall board" and appends the light board. The marker
    // must match the plan's text exactly: if it is not found, substr keeps the whole plan.
    return plan.substr(0, plan.find("[[item]]\nname = \"hall board\"")) +
           "[[item]]\nname = \"light board\"\nsubcmd = \"pcba\"\n[item.params]\ntype = \"lig\"\n"
           "min_limit = 10.0\nmax_limit = 2000.0\n";
}

// Deriving from KivhostHtml lends its helpers to these tests; its own tests do not run again under
// this fixture.
class KivhostHistory : public KivhostHtml {
  protected:
    // Three runs: SN-1 passes, SN-2 fails on its offset accelerometer and passes again.
    std::string line_history() {
        std::string db = dir_ + "/results.sqlite", plan = write("board.toml", board_plan());
        // The order counts: SN-2 has to fail before it passes, or its first-pass result and its
        // final result would not differ.
        const std::vector<std::string> runs[] = {
            {"--serial", "SN-1"},
            {"--serial", "SN-2", "--device", kSource + "/profiles/accel-offset.toml"},
            {"--serial", "SN-2", "--seed", "2"},
        };
        for (const auto &run : runs) {
            Outcome o = run_kivhost(with({"plan", plan, "--db", db, "-q"}, run));
            // The second run is meant to fail, so a status of 0 cannot be asked of every run. Only
            // 2, bad input, is ruled out, as such a run would add nothing to the history.
            EXPECT_NE(o.exit_code, 2) << o.err;
        }
        return db;
    }
};

TEST_F(KivhostHistory, PageHoldsYieldsAndAHistogramPerMeasurement) {
    std::string db = line_history(), html = dir_ + "/line.html";
    Outcome o = run_kivhost({"report", "--html", html, "--db", db});
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, html + ": 2 items, 6 charts\n");
    std::string page = read(html);
    EXPECT_TRUE(contains(page, "<tr class=\"bad\"><td>line check</td><td>acc board</td><td class=\"num\">3</td>"
                               "<td class=\"num\">2</td><td class=\"num\">50.0 %</td><td class=\"num\">100.0 %</td>"));
    EXPECT_TRUE(contains(page, "<tr><td>line check</td><td>light board</td><td class=\"num\">3</td>"));
    nlohmann::json charts = nlohmann::json::parse(page_data(page))["charts"];
    ASSERT_EQ(charts.size(), 6u);
    EXPECT_EQ(charts[0]["kind"], "pareto");
    EXPECT_EQ(charts[0]["labels"], nlohmann::json::array({"acc board: z outside its limits"}));
    EXPECT_EQ(charts[1]["kind"], "trend");
    const auto &z = charts[4];
    EXPECT_EQ(z["kind"], "histogram");
    EXPECT_EQ(z["title"].get<std::string>().rfind("z (m/s²): n = 3, mean ", 0), 0u) << z["title"];
    EXPECT_TRUE(contains(z["title"], ", 1 outside"));
    EXPECT_EQ(z["low"], 9.3);
    EXPECT_EQ(z["high"], 10.3);
    EXPECT_TRUE(z["failed"].get<bool>());
    EXPECT_FALSE(charts[2]["failed"].get<bool>());
    // x's limits (+-0.5) lie far outside its values: told in standard deviations, not drawn.
    EXPECT_TRUE(charts[2]["low"].is_null() && charts[2]["high"].is_null()) << charts[2];
    ASSERT_EQ(charts[2]["far"].size(), 2u);
    EXPECT_TRUE(contains(charts[2]["far"][0], "low limit -0.5 lies ")) << charts[2]["far"];
    EXPECT_TRUE(contains(charts[2]["far"][0], " sd below the mean")) << charts[2]["far"];
    EXPECT_TRUE(z["far"].empty()) << z;  // 9.3 and 10.3 lie within the values' span: drawn
    size_t counted = 0;
    for (const auto &bin : z["bins"]) counted += bin[2].get<size_t>();
    EXPECT_EQ(counted, 3u);
    EXPECT_LE(z["from"].get<double>(), 9.3);
    EXPECT_GE(z["to"].get<double>(), 11.78);

    // Another plan's history is empty; options that select nothing sensible are bad input.
    o = run_kivhost({"report", "--html", html, "--db", db, "--plan", "other"});
    EXPECT_EQ(o.out, html + ": 0 items, 0 charts\n");
    EXPECT_TRUE(contains(read(html), "No runs to show."));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--db", db, "--since", "yesterday"},
         "--since 'yesterday' is no date (YYYY-MM-DD) or UTC time (YYYY-MM-DDTHH:MM[:SS][Z])"},
        {{"--db", db, "--until", "tomorrow"},
         "--until 'tomorrow' is no date (YYYY-MM-DD) or UTC time (YYYY-MM-DDTHH:MM[:SS][Z])"},
        {{"--db", db, "--since", "2027-01-02", "--until", "2027-01-01T23:59"},
         "--until '2027-01-01T23:59' is not after --since '2027-01-02'"},
        {{"--db", dir_ + "/none.sqlite"},
         "no results database '" + dir_ + "/none.sqlite' (kivhost plan writes one; --db names another)"},
        {{"--db", db, write("r.json", "{}")}, "report: give a plan's JSON report or --db, one of them"},
        {{}, "report: give a plan's JSON report or --db, one of them"},
        {{dir_ + "/r.json", "--plan", "line check"},
         "report: --plan, --since, --until, --station and --line select runs of --db"},
    };
    for (const Case &c : cases) {
        Outcome bad = run_kivhost(with({"report", "--html", dir_ + "/bad.html"}, c.args));
        EXPECT_EQ(bad.exit_code, 2);
        EXPECT_EQ(bad.err, "kivhost: " + c.error + "\n");
    }
}

class KivhostBrowser : public KivhostHistory {
  protected:
    void SetUp() override {
        KivhostHistory::SetUp();
        if (access(kChromium, X_OK) != 0)
            GTEST_SKIP() << kChromium << " is not installed (apt-get install chromium): the page is not drawn";
    }

    // Chromium headless on the page with these arguments, killed after a minute.
    Outcome chromium(const std::string &html, const std::vector<std::string> &args) {
        // timeout asks Chromium to stop after 60 s and kills it 5 s later, well within the 90
        // passed to run_command. Chromium does not start as root with its sandbox on, and its
        // profile goes into the test's folder.
        std::vector<std::string> command{"/usr/bin/timeout", "-k", "5", "60", kChromium, "--headless", "--no-sandbox",
                                         "--disable-gpu", "--user-data-dir=" + dir_ + "/chromium"};
        command.insert(command.end(), args.begin(), args.end());
        command.push_back("file://" + html);
        return run_command(command, 90);
    }

    static constexpr const char *kChromium = "/usr/bin/chromium";
};

// Every limit line that a drawn chart has shows: two points or more inside its plot, whatever
// the number of attempts or readings (the page's script counts them per canvas).
void expect_limit_lines_drawn(const std::string &dom) {
    size_t lines = 0;
    for (size_t at = dom.find("data-limit-points=\""); at != std::string::npos;
         at = dom.find("data-limit-points=\"", at + 1)) {
        size_t from = at + std::strlen("data-limit-points=\"");
        std::stringstream counts(dom.substr(from, dom.find('"', from) - from));
        for (std::string n; std::getline(counts, n, ',');) {
            ++lines;
            EXPECT_GE(std::stoi(n), 2) << "a limit line with fewer than two points in the plot";
        }
    }
    EXPECT_GT(lines, 0u);
}

TEST_F(KivhostBrowser, ChromiumDrawsEveryChartOfThePage) {
    for (const std::string &report : {line_check_report(), hostile_report()}) {
        SCOPED_TRACE(report);
        std::string html = dir_ + "/page.html";
        ASSERT_EQ(run_kivhost({"report", "--html", html, report}).exit_code, 0);
        Outcome dom = chromium(html, {"--dump-dom"});
        ASSERT_EQ(dom.exit_code, 0) << dom.err;
        // Set by the page's script once every chart is drawn; an error's text otherwise.
        EXPECT_TRUE(contains(dom.out, "<body data-render=\"ok\" data-charts=\"6\">")) << dom.out.substr(0, 2000);
        EXPECT_EQ(count_of(dom.out, "<canvas"), 6u);
        EXPECT_EQ(count_of(dom.out, "data-drawn=\"true\""), 6u);
        EXPECT_FALSE(contains(dom.out, "hacked\""));
        expect_limit_lines_drawn(dom.out);
    }
    std::string db = dir_ + "/results.sqlite";
    Outcome plan = run_kivhost({"plan", write("board.toml", board_plan()), "--db", db, "-q"});
    ASSERT_EQ(plan.exit_code, 0) << plan.err;
    ASSERT_EQ(run_kivhost({"report", "--html", dir_ + "/line.html", "--db", db}).exit_code, 0);
    Outcome dom = chromium(dir_ + "/line.html", {"--dump-dom"});
    EXPECT_TRUE(contains(dom.out, "<body data-render=\"ok\" data-charts=\"4\">")) << dom.out.substr(0, 2000);
    expect_limit_lines_drawn(dom.out);

    std::string png = dir_ + "/page.png";
    Outcome shot = chromium(dir_ + "/page.html", {"--screenshot=" + png, "--window-size=1200,1600"});
    ASSERT_EQ(shot.exit_code, 0) << shot.err;
    std::string image = read(png);
    EXPECT_GT(image.size(), 10000u);
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// The database page of a line, drawn: its sections in the order an engineer reads them, the
// Pareto and trend charts drawn with a point per reason and per station and hour, and every
// failing serial linking to the section of its runs; the line alarms after the failing units,
// who cleared each or that none did, their texts kept as text.
TEST_F(KivhostBrowser, DatabasePageInTheEngineersOrder) {
    std::string db = line_history(), html = dir_ + "/line.html";
    // Two alarms as a station stores them: one a supervisor cleared, a later one that stopped
    // its station.
    std::string now = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
    std::string alarms = "INSERT INTO alarms (raised_at, station, line, item, units, cleared_by, cleared_at) VALUES "
                         "(" + now + ", 'ST-4', 'L1', 'gyroscope board test', 'SN-1,SN-2', 'SUP-7', " + now + "), "
                         "(" + now + ", 'ST-5', 'L1', 'light board test', 'P-9', NULL, NULL);";
    auto add_alarms = [&](const std::string &rows) {
        ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + rows + "\"").c_str()), 0);
    };
    add_alarms(alarms);
    ASSERT_EQ(run_kivhost({"report", "--html", html, "--db", db}).exit_code, 0);
    Outcome dom = chromium(html, {"--dump-dom"});
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    const std::string &d = dom.out;
    EXPECT_TRUE(contains(d, "<body data-render=\"ok\" data-charts=\"6\">")) << d.substr(0, 2000);
    size_t last = 0;
    for (const char *id : {"unit-yield", "failures", "failing-units", "alarms", "trend", "items", "measurements",
                           "unit-histories"}) {
        size_t at = d.find(std::string("<h2 id=\"") + id + "\"");
        ASSERT_NE(at, std::string::npos) << id;
        EXPECT_GT(at, last) << id << " out of order";
        last = at;
    }
    // The unit yield: SN-1 passed, SN-2 failed first and passed its retest.
    EXPECT_TRUE(contains(d, "<td class=\"num\">50.0 % (1/2)</td><td class=\"num\">100.0 % (2/2)</td>"
                            "<td class=\"num\">2</td><td class=\"num\">3</td>"))
        << d.substr(d.find("unit-yield"), 800);
    auto points_of = [&](const std::string &label) {
        size_t at = d.find("aria-label=\"" + label);
        if (at == std::string::npos) return -1;
        size_t p = d.find("data-points=\"", at);
        return p == std::string::npos ? -1 : std::stoi(d.substr(p + std::strlen("data-points=\"")));
    };
    EXPECT_EQ(points_of("failure reasons"), 2) << "one bar and one point of the running share";
    EXPECT_EQ(points_of("first-pass yield per hour"), 1) << "one station, one hour";
    // Every failing serial's link lands on a section of its runs.
    size_t links = 0;
    for (size_t at = d.find("<a class=\"unit\" href=\"#"); at != std::string::npos;
         at = d.find("<a class=\"unit\" href=\"#", at + 1)) {
        size_t from = at + std::strlen("<a class=\"unit\" href=\"#");
        std::string id = d.substr(from, d.find('"', from) - from);
        EXPECT_TRUE(contains(d, "<section class=\"unit\" id=\"" + id + "\">")) << id;
        ++links;
    }
    EXPECT_EQ(links, 2u) << "SN-2 is the one failing unit, in its row and its alarm's";
    // Newest first; a unit links to its runs when the page lists them.
    size_t cleared = d.find("<td>ST-4</td><td>gyroscope board test</td><td class=\"units\">SN-1, <a class=\"unit\" "
                            "href=\"#unit-SN-2\">SN-2</a></td><td>SUP-7</td><td>2");
    size_t stopped = d.find("<td>ST-5</td><td>light board test</td><td class=\"units\">P-9</td>"
                            "<td class=\"verdict v-fail\" colspan=\"2\">not cleared</td></tr>");
    ASSERT_NE(cleared, std::string::npos) << d.substr(d.find("id=\"alarms\""), 1500);
    ASSERT_NE(stopped, std::string::npos) << d.substr(d.find("id=\"alarms\""), 1500);
    EXPECT_LT(stopped, cleared);
    EXPECT_EQ(d.rfind("<tr class=\"bad\">", stopped), d.rfind("<tr", stopped)) << "the alarm not cleared stands out";
    EXPECT_TRUE(contains(d, "href=\"#unit-SN-2\""));
    EXPECT_TRUE(contains(d, "<code>kivhost history SN-2</code>"));
    // For the docs: the top of the page and its measurements.
    if (const char *images = std::getenv("KIV_DOC_IMAGES")) {
        Outcome top = chromium(html, {std::string("--screenshot=") + images + "/database-page.png", "--window-size=1200,1500"});
        EXPECT_EQ(top.exit_code, 0) << top.err;
    }
    // An alarm's texts as a station may have stored them (a typed name, a scanned serial) stay text.
    add_alarms("INSERT INTO alarms (raised_at, station, item, units, cleared_by, cleared_at) VALUES (" + now +
               ", '<i>ST</i>', 'a & b', '<P-1>,P-2', '</td><script>x()</script>', " + now + ");");
    ASSERT_EQ(run_kivhost({"report", "--html", html, "--db", db}).exit_code, 0);
    std::string page = read(html);
    EXPECT_TRUE(contains(page, "<td>&lt;i&gt;ST&lt;/i&gt;</td><td>a &amp; b</td><td class=\"units\">&lt;P-1&gt;, P-2</td>"
                               "<td>&lt;/td&gt;&lt;script&gt;x()&lt;/script&gt;</td>"))
        << page.substr(page.find("id=\"alarms\""), 1500);
    EXPECT_FALSE(contains(page, "<script>x()"));
}

}  // namespace
