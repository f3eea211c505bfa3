// The JSON report reads back into the run it was written from: the page is drawn from what the
// terminal and the other reports were drawn from. Built against the report room alone.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <string>

#include "common/errors.h"
#include "report/json_report.h"

namespace kivhost {
namespace {

// Builds one plan run by hand, writes it as a JSON report, and checks that reading the report
// gives the same run back. sample_run fills the run and measured fills its readings, taking
// `inside` from the caller instead of working it out from the limits. The other tests hand small
// JSON texts straight to read_json_report: two older layouts, whole numbers at the ends of their
// ranges, and fields that must be refused with an exact message. The tests share no state, so they
// can run in any order.
Measurement measured(const std::string &name, std::optional<double> value, std::optional<double> low,
                     std::optional<double> high, bool inside, const std::string &unit = "m/s²") {
    Measurement m;
    m.name = name;
    m.value = value;
    m.low = low;
    m.high = high;
    m.unit = unit;
    m.inside = inside;
    return m;
}

// A run with one item of each kind the outputs tell apart.
PlanRun sample_run() {
    TestPlan plan;
    plan.name = "phone";
    plan.path = "plans/phone.toml";
    // Appends to the plan, so the order of the calls below fixes the indices used later: "board"
    // is item 0, "cut short" is item 4. Every item gets the same two parameters.
    auto item = [&](const std::string &name, const std::string &subcmd, bool expect_fail = false) {
        TestItem i;
        i.name = name;
        i.subcmd = subcmd;
        i.params = {{"delay", "20"}, {"type", "acc"}};
        i.expect_fail = expect_fail;
        plan.items.push_back(i);
    };
    item("board", "pcba");
    item("hall", "pcba", true);
    item("stream", "kiv");
    item("stuck", "kiv");
    item("cut short", "kiv");
    item("never", "calibration");
    // Taken only once all six items are in the plan. Item 5, "never", is not touched again, so it
    // stays as plan_run_of leaves it.
    PlanRun run = plan_run_of(plan);
    run.module_path = "build/lib/kiv_sensor.so";
    run.device = "profiles/accel-offset.toml";
    run.calibration = "none";
    run.started_at = "2026-12-25T10:00:00Z";
    run.duration = 12.5;
    run.stop_signal = SIGINT;
    run.identity.serial = "SN-1";
    run.identity.descriptor_name = "Sensor";
    run.identity.descriptor_version = 1;
    // Dereferenced unchecked: the literal is a valid time, so the parse has a value.
    run.identity.started = *parse_utc_iso8601("2026-12-25T10:00:00Z");
    run.identity.ended = *parse_utc_iso8601("2026-12-25T10:00:12Z");
    run.outside_log = {{0.001, 3, "kiv_sensor.cpp", 42, "module_init", "init\n"}};

    ItemRun &board = run.items[0];
    board.state = ItemState::Answered;
    board.status = -1;
    board.duration = 0.25;
    // z = 11.78011 lies above its high limit of 10.3, so it is marked outside. x is NaN, which
    // JSON has no number for: the report must bring it back as a value that is NaN, not as a
    // missing one.
    board.board = BoardMeasurements{"Acc",
                                    {{1, false, {measured("z", 11.78011, 9.3, 10.3, false)}}},
                                    {measured("z", 11.78011, 9.3, 10.3, false), measured("x", NAN, -0.5, 0.5, false)}};
    board.results = {{0.2, "Sensor", "pcba", "Acc\nz = 11.78011\n", 14, 1}};
    board.results_total = 1;
    // Read from the list just filled; back() needs at least one result there.
    board.last_result = board.results.back().text;

    ItemRun &hall = run.items[1];
    // The item expected to fail: its status is -1, but it carries a note and no measurement.
    hall.state = ItemState::Answered;
    hall.status = -1;
    hall.note = "the module judged no reading";

    ItemRun &stream = run.items[2];
    stream.state = ItemState::Answered;
    // Shared by two items. The numbers agree with each other: a delay of 20 ms is 50 readings a
    // second, and 5 seconds of that is 250 readings.
    StreamSummary figures;
    figures.sensor = "Acc";
    figures.readings = 250;
    figures.seconds = 5;
    figures.rate_hz = 50;
    figures.delay_ms = 20;
    figures.axes = {{"x", 0.1, 0.02, NAN, NAN}};
    stream.stream = figures;
    // 12.5 is below the low limit of 45, so the reading is outside, and the failure's text repeats
    // the same three numbers with five decimals.
    stream.judgement = StreamJudgement{{measured("rate", 12.5, 45, 110, false, "Hz")},
                                       {{StreamRule::OutsideLimits, "rate = 12.50000 outside [45.00000, 110.00000] Hz"}}};
    // The failed write outranks the failed judgement above it: the test below expects this item to
    // come out as Error, not Fail.
    stream.recorded = RecordOutcome{"acc.csv", 0, 0, "cannot write record 'acc.csv': No space left on device"};

    ItemRun &stuck = run.items[3];
    stuck.state = ItemState::Answered;
    // Changed only after the "stream" item took its copy, so that item keeps its figures as not
    // stuck.
    figures.stuck = true;
    stuck.stream = figures;
    // A failure with no measurement beside it, so the two lists must be read back independently.
    stuck.judgement = StreamJudgement{{}, {{StreamRule::StuckIdentical, "sensor stuck: all 250 readings identical"}}};

    ItemRun &cut = run.items[4];
    cut.state = ItemState::Answered;
    // Answered and interrupted together: the state alone does not tell that the item was cut
    // short.
    cut.interrupted = true;
    return run;
}

TEST(JsonReport, ReadsBackIntoTheRunItWasWrittenFrom) {
    PlanRun run = sample_run();
    std::string text = json_report(run);
    PlanRun back = read_json_report(text, "r.json");
    // Comparing the two texts covers everything the writer prints in one step, including NaN
    // readings, which would never compare equal as numbers.
    EXPECT_EQ(json_report(back), text);
    // An assertion that stops the test, because the loop indexes both lists by the same position.
    ASSERT_EQ(back.items.size(), run.items.size());
    for (size_t i = 0; i < run.items.size(); ++i) {
        // The texts could agree while the values read differ in something the writer leaves out,
        // so what the other outputs show is compared as well.
        EXPECT_EQ(back.items[i].outcome(), run.items[i].outcome()) << run.items[i].item.name;
        EXPECT_EQ(item_message(back.items[i]), item_message(run.items[i])) << run.items[i].item.name;
    }
    // The rule has to come back as the enum value, not just as its text.
    EXPECT_EQ(back.items[3].judgement->failures[0].rule, StreamRule::StuckIdentical);
    EXPECT_TRUE(std::isnan(*back.items[0].board->reported[1].value));
    EXPECT_EQ(back.stop_signal, SIGINT);
    EXPECT_EQ(back.items[2].outcome(), Outcome::Error);  // the record that could not be written
}

// A report of the format before: a "verdict" beside the "outcome", failures as lines, their
// text also the note.
TEST(JsonReport, ReadsTheFormatBefore) {
    // There is no "format" key here, and the failures are plain strings without a rule.
    std::string text = R"json({"plan": {"name": "p", "file": "p.toml"}, "finished": true, "items": [
      {"index": 1, "name": "s", "subcmd": "kiv", "expect": "pass", "state": "answered", "status": 0,
       "verdict": "FAIL", "outcome": "FAIL", "note": "sensor stuck: all 3 readings identical; rate not measured (3 readings)",
       "stream": {"sensor": "Acc", "readings": 3, "stuck": true},
       "measurements": {"stream": [{"name": "rate", "value": null, "low": 45.0, "high": 110.0,
                                    "unit": "Hz", "inside": false}],
                        "failures": ["sensor stuck: all 3 readings identical", "rate not measured (3 readings)"]}}]})json";
    PlanRun run = read_json_report(text, "old.json");
    ASSERT_EQ(run.items.size(), 1u);
    const ItemRun &r = run.items[0];
    EXPECT_EQ(r.outcome(), Outcome::Fail);
    ASSERT_EQ(r.judgement->failures.size(), 2u);
    // The rule is recovered from the wording of each line: "sensor stuck: all ... identical" gives
    // StuckIdentical, "rate not measured ..." gives NotMeasured.
    EXPECT_EQ(r.judgement->failures[0].rule, StreamRule::StuckIdentical);
    EXPECT_EQ(r.judgement->failures[1].rule, StreamRule::NotMeasured);
    // The old note only repeated the failures joined by "; ", so it is dropped on reading, and
    // failure_message builds the same text again from the list.
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(failure_message(r), "sensor stuck: all 3 readings identical; rate not measured (3 readings)");
}

// A report of a run that ended abruptly (format 1, as kivhost wrote it then): the item it
// ended in says so, and the items after it, not run, need no message beside their verdict.
TEST(JsonReport, ARunThatEndedAbruptlySaysWhere) {
    // A null status is accepted for an item that has not answered.
    PlanRun run = read_json_report(R"({"plan": {"name": "p"}, "finished": false, "items": [
      {"name": "a", "subcmd": "pcba", "expect": "pass", "state": "answered", "status": 0, "outcome": "PASS"},
      {"name": "s", "subcmd": "kiv", "expect": "pass", "state": "running", "status": null, "outcome": "RUNNING"},
      {"name": "b", "subcmd": "pcba", "expect": "pass", "state": "not run", "status": null, "outcome": "NOT RUN"}]})",
                                   "old.json");
    ASSERT_EQ(run.items.size(), 3u);
    EXPECT_EQ(verdict_text(run.items[1]), std::string("RUNNING"));
    EXPECT_EQ(item_message(run.items[1]), "the run ended during this item");
    EXPECT_EQ(verdict_text(run.items[2]), std::string("NOT RUN"));
    EXPECT_EQ(item_message(run.items[2]), "");
}

// Whole numbers read exactly to the ends of their range, however the text writes them.
TEST(JsonReport, WholeNumbersReadToTheEndsOfTheirRange) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: read through one it would become
    // 9007199254740992. 4.0 is accepted as a whole number because its fraction is zero. The empty
    // plan and nameless item show that missing fields are no error.
    PlanRun run = read_json_report(R"({"plan": {}, "identity": {"seed": 18446744073709551615}, "items": [
      {"status": -2147483648, "results_total": 18446744073709551615, "log_total": 4.0,
       "stream": {"readings": 9007199254740993, "delay_ms": 2147483647}}]})",
                                   "r.json");
    EXPECT_EQ(run.identity.seed, UINT64_MAX);
    const ItemRun &r = run.items[0];
    EXPECT_EQ(r.status, INT32_MIN);
    EXPECT_EQ(r.results_total, UINT64_MAX);
    EXPECT_EQ(r.log_total, 4u);
    EXPECT_EQ(r.stream->readings, 9007199254740993u);
    EXPECT_EQ(r.stream->delay_ms, INT32_MAX);
}

// Each case breaks one field of an otherwise minimal report. The message must name the report, the
// path to the field with its index, and the reason, so changing any wording in the reader means
// changing it here. The status 2147483648 is one above INT32_MAX.
TEST(JsonReport, FieldsOfTheWrongTypeAreBadInput) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {R"({"plan": {}, "items": [{"name": 7}]})", "cannot read report 'r.json': items[0].name is not text"},
        {R"({"plan": {}, "items": [{"status": 1.5}]})",
         "cannot read report 'r.json': items[0].status is not a whole number in range"},
        {R"({"plan": {}, "items": [{"status": 1e300}]})",
         "cannot read report 'r.json': items[0].status is not a whole number in range"},
        {R"({"plan": {}, "items": [{"measurements": {"failures": [{"rule": "gone", "text": ""}]}}]})",
         "cannot read report 'r.json': items[0].measurements.failures[0].rule 'gone' is no stream rule"},
        {R"({"format": 3, "plan": {}, "items": []})",
         "cannot read report 'r.json': format 3 is newer than this kivhost reads (2); use a newer kivhost"},
        {R"({"plan": {}, "items": [], "signal": "SIGNOPE"})", "cannot read report 'r.json': signal 'SIGNOPE' is no signal"},
        // 2^64 and 2^63: one past the largest whole number of the field, not read as another.
        {R"({"plan": {}, "items": [{"stream": {"readings": 18446744073709551616}}]})",
         "cannot read report 'r.json': items[0].stream.readings is not a whole number in range"},
        {R"({"plan": {}, "items": [{"log": [{"line": 18446744073709551616}]}]})",
         "cannot read report 'r.json': items[0].log[0].line is not a whole number in range"},
        {R"({"plan": {}, "items": [], "identity": {"seed": 1.8446744073709552e19}})",
         "cannot read report 'r.json': identity.seed is not a whole number in range"},
        {R"({"plan": {}, "items": [{"status": 2147483648}]})",
         "cannot read report 'r.json': items[0].status is not a whole number in range"},
        {R"({"plan": {}, "items": [{"state": "done", "outcome": "PASS"}]})",
         "cannot read report 'r.json': items[0].state 'done' is no item state"},
    };
    for (const Case &c : cases) {
        try {
            read_json_report(c.text, "r.json");
            // Reached only when the reader took the bad report. An exception of another type is
            // not caught here and fails the test too.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const InputError &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace kivhost
