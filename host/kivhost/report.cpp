// Writing plan reports: JSON through nlohmann-json, JUnit XML by hand (it is a handful of
// elements).
#include "report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace kivhost {

namespace {

using nlohmann::json;

// Null keeps the key in the report, so a reader can tell "not measured" from 0.
json optional_number(const std::optional<double> &value) {
    return value ? json(*value) : json(nullptr);
}

json log_json(const LoggedLine &l) {
    return {{"t", l.t},
            {"level", l.line.level},
            {"file", l.line.file},
            {"line", l.line.line},
            {"step", l.line.step},
            {"text", l.line.text}};
}

json stream_json(const StreamSummary &s) {
    json axes = json::array();
    for (const AxisFigures &a : s.axes) axes.push_back({{"axis", a.name}, {"mean", a.mean}, {"sd", a.sd}});
    return {{"sensor", s.sensor},
            {"readings", s.readings},
            {"unreadable_results", s.unreadable},
            {"seconds", s.seconds},
            {"rate_hz", optional_number(s.rate_hz)},
            {"requested_hz", optional_number(s.requested_hz)},
            {"delay_ms", s.delay_ms},
            {"largest_gap_ms", optional_number(s.largest_gap_ms)},
            {"axes", axes},
            {"stuck", s.stuck}};
}

// The switch has no default, so a compiler can warn when a new state is added without a name. The
// final return serves only a value outside the enumerators.
const char *state_name(ItemRecord::State state) {
    switch (state) {
        case ItemRecord::State::NotRun: return "not run";
        case ItemRecord::State::Answered: return "answered";
        case ItemRecord::State::NoAnswer: return "no answer";
    }
    return "";
}

// Works byte by byte and serves both element text and attribute values, which is why both kinds of
// quote are escaped.
std::string xml_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
    // the test for c < 0x20 and turn UTF-8 letters into '?'.
    for (unsigned char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 has no way to carry other control characters.
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += '?';
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}

std::string seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", s);
    return buffer;
}

// The order of the tests decides the message: without an answer there is no status to show, and an
// interruption outranks the status. An item that answered 3 with the note "late" and should have
// passed gives "status 3, late (expected to pass)".
std::string failure_message(const TestItem &item, const ItemRecord &r) {
    if (r.state == ItemRecord::State::NoAnswer) return r.note;
    if (r.interrupted) return "interrupted";
    std::string message = "status " + std::to_string(r.status);
    if (!r.note.empty()) message += ", " + r.note;
    message += item.expect_fail ? " (expected to fail)" : " (expected to pass)";
    return message;
}

}  // namespace

// Pairs records and plan items by index, so `records` must never be longer than the plan's items
// and must keep their order.
size_t PlanRun::passed_count() const {
    size_t n = 0;
    for (size_t i = 0; i < records.size(); ++i) n += records[i].passed(plan->items[i]);
    return n;
}

// NotRun is tested first, so that an item the run never reached is not reported as a failure.
std::string verdict(const TestItem &item, const ItemRecord &record) {
    if (record.state == ItemRecord::State::NotRun) return "NOT RUN";
    return record.passed(item) ? "PASS" : "FAIL";
}

// Builds the whole document in memory and writes it in one go, with records matched to plan items
// by index.
void write_json_report(std::ostream &out, const PlanRun &run) {
    json items = json::array();
    for (size_t i = 0; i < run.records.size(); ++i) {
        const TestItem &item = run.plan->items[i];
        const ItemRecord &r = run.records[i];
        json params = json::object();
        // A JSON object holds each key once, so a parameter given twice keeps its last value.
        for (const auto &[key, value] : item.params) params[key] = value;
        json results = json::array();
        for (const ResultText &t : r.results)
            results.push_back({{"t", t.t},
                               {"module", t.result.module},
                               {"subcmd", t.result.subcmd},
                               {"text", t.result.text},
                               {"length", t.result.length},
                               {"type", t.result.type}});
        json log = json::array();
        for (const LoggedLine &l : r.log) log.push_back(log_json(l));
        // The index counts from 1. The status is null unless the item answered, because the number
        // means nothing in the other states.
        json entry = {{"index", i + 1},
                      {"name", item.name},
                      {"subcmd", item.subcmd},
                      {"params", params},
                      {"expect", item.expect_fail ? "fail" : "pass"},
                      {"state", state_name(r.state)},
                      {"status", r.state == ItemRecord::State::Answered ? json(r.status) : json(nullptr)},
                      {"verdict", verdict(item, r)},
                      {"passed", r.passed(item)},
                      {"interrupted", r.interrupted},
                      {"note", r.note},
                      {"start", r.start},
                      {"duration", r.duration},
                      {"results", results},
                      {"log", log}};
        // These two keys are left out altogether when unset, unlike the optional figures within a
        // stream, which are written as null.
        if (item.seconds) entry["seconds"] = *item.seconds;
        if (r.stream) entry["stream"] = stream_json(*r.stream);
        items.push_back(entry);
    }
    // Log lines that belong to no item go here, so that they are not lost from the report.
    json session_log = json::array();
    for (const LoggedLine &l : run.outside_log) session_log.push_back(log_json(l));
    // The module's name and author are C strings that may be null; building a JSON string from a
    // null pointer would be undefined behaviour, so "" takes its place.
    json report = {{"plan", {{"name", run.plan->name}, {"file", run.plan->path}}},
                   {"module",
                    {{"file", run.module_path},
                     {"name", run.module->name ? run.module->name : ""},
                     {"author", run.module->author ? run.module->author : ""},
                     {"version", run.module->version}}},
                   {"device", run.device},
                   {"calibration", run.calibration},
                   {"started_at", run.started_at},
                   {"duration", run.duration},
                   {"interrupted", run.interrupted},
                   {"passed", run.all_passed()},
                   {"items_passed", run.passed_count()},
                   {"items_total", run.records.size()},
                   {"items", items},
                   {"session_log", session_log}};
    // Module texts are bytes, not necessarily UTF-8; keep the report writable whatever they hold.
    out << report.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

// Writes the XML straight to the stream, so text from the plan or the module has to pass through
// xml_escape on its way out.
void write_junit_report(std::ostream &out, const PlanRun &run) {
    // Counted in a pass of its own because the totals are attributes of the opening tags, written
    // before the first test case. A record that did not run counts as skipped and never as failed,
    // so 5 records with 1 not run and 1 failed give tests 5, failures 1, skipped 1.
    size_t failures = 0, skipped = 0;
    for (size_t i = 0; i < run.records.size(); ++i) {
        if (run.records[i].state == ItemRecord::State::NotRun)
            ++skipped;
        else if (!run.records[i].passed(run.plan->items[i]))
            ++failures;
    }
    std::string suite = xml_escape(run.plan->name);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"kivhost\" tests=\"" << run.records.size() << "\" failures=\""
        << failures << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\""
        << seconds(run.duration) << "\">\n";
    // The same totals appear again because the document holds exactly one suite.
    out << "  <testsuite name=\"" << suite << "\" tests=\"" << run.records.size()
        << "\" failures=\"" << failures << "\" errors=\"0\" skipped=\"" << skipped
        << "\" time=\"" << seconds(run.duration) << "\" timestamp=\"" << run.started_at << "\">\n";
    for (size_t i = 0; i < run.records.size(); ++i) {
        const TestItem &item = run.plan->items[i];
        const ItemRecord &r = run.records[i];
        out << "    <testcase classname=\"" << suite << "." << xml_escape(item.subcmd)
            << "\" name=\"" << xml_escape(item.name) << "\" time=\"" << seconds(r.duration)
            << "\">\n";
        // A test case with neither a skipped nor a failure element reads as passed, so nothing is
        // written for that case.
        if (r.state == ItemRecord::State::NotRun) {
            out << "      <skipped message=\"not run\"/>\n";
        } else if (!r.passed(item)) {
            // The attribute carries the short reason and the element body the last result text.
            out << "      <failure message=\"" << xml_escape(failure_message(item, r)) << "\">"
                << xml_escape(r.last_result) << "</failure>\n";
        }
        // Log lines come first and results after them, so the two are not interleaved by time.
        // Each result is folded to one line by one_line.
        if (!r.log.empty() || !r.results.empty()) {
            out << "      <system-out>";
            for (const LoggedLine &l : r.log) out << xml_escape(format_log_line(l.line)) << '\n';
            for (const ResultText &t : r.results)
                out << xml_escape("result " + t.result.subcmd + ": " + one_line(t.result.text)) << '\n';
            out << "</system-out>\n";
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace kivhost
