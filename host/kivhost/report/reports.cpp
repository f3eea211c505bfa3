// Writing plan reports: JSON through nlohmann-json, JUnit XML by hand (it is a handful of
// elements).
#include "report/reports.h"

#include "report/measurement_forms.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace kivhost {

namespace {

using nlohmann::json;

// An unset value becomes JSON null rather than a missing key or a 0, so a reader can tell a rate
// that could not be worked out from one that was measured as zero.
json optional_number(const std::optional<double> &value) {
    return value ? json(*value) : json(nullptr);
}

// The subtraction is done in integers before the conversion to double, so a large clock value
// costs no precision. With epoch_ns at 5,000,000,000, a line logged at 5,250,000,000 gives 0.25;
// an instant before the epoch gives a negative number.
double seconds_of(const PlanRun &run, int64_t at_ns) {
    return static_cast<double>(at_ns - run.epoch_ns) * 1e-9;
}

json log_json(const PlanRun &run, const LoggedLine &l) {
    return {{"t", seconds_of(run, l.at_ns)},
            {"level", l.line.level},
            {"file", l.line.file},
            {"line", l.line.line},
            {"step", l.line.step},
            {"text", l.line.text}};
}

json stream_json(const StreamSummary &s) {
    // Made an array from the start, so a stream without axes is written as [] and not as null.
    json axes = json::array();
    for (const AxisFigures &a : s.axes) axes.push_back({{"axis", a.name}, {"mean", a.mean}, {"sd", a.sd}});
    return {{"sensor", s.sensor},
            {"readings", s.readings},
            {"unreadable_results", s.unreadable},
            {"nonfinite_readings", s.nonfinite},
            {"seconds", s.seconds},
            {"rate_hz", optional_number(s.rate_hz)},
            {"requested_hz", optional_number(s.requested_hz)},
            {"delay_ms", s.delay_ms},
            {"largest_gap_ms", optional_number(s.largest_gap_ms)},
            {"axes", axes},
            {"stuck", s.stuck}};
}

// There is no default case, so a compiler that warns about unhandled enumerators points here when
// a state is added. The empty string is only for a value outside the enumeration.
const char *state_name(ItemRecord::State state) {
    switch (state) {
        case ItemRecord::State::NotRun: return "not run";
        case ItemRecord::State::Running: return "running";
        case ItemRecord::State::Answered: return "answered";
        case ItemRecord::State::NoAnswer: return "no answer";
    }
    return "";
}

// Fixed three decimals for JUnit's time attributes: 1.23456 becomes "1.235" and 0.0004 becomes
// "0.000".
std::string seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", s);
    return buffer;
}

std::string signal_name(int signo) {
    // sigabbrev_np gives the name without its prefix ("INT" for SIGINT) and null for a number it
    // does not know, which is then written in decimal.
    const char *name = sigabbrev_np(signo);
    return name ? std::string("SIG") + name : std::to_string(signo);
}

// Appends one code point as UTF-8, or U+FFFD for one XML 1.0 cannot carry.
void put_xml_char(std::string &out, uint32_t c) {
    // Tab, line feed and carriage return are the only controls let through. The replacement is
    // made before the switch and the encoding, so neither of them has to deal with a surrogate,
    // U+FFFE or U+FFFF.
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                   (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!allowed) c = 0xFFFD;
    // Each case returns, so the encoding below handles only what needs no escape. White space goes
    // out as character references because an XML parser turns a literal tab or line break inside
    // an attribute into a space.
    switch (c) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        case '\'': out += "&apos;"; return;
        case '\t': out += "&#9;"; return;   // kept as they are in attributes too
        case '\n': out += "&#10;"; return;
        case '\r': out += "&#13;"; return;
        default: break;
    }
    // The number of bytes follows from the size of the code point, with six bits in each byte
    // after the first. U+00E9 takes two: 0xC0 | 3 is C3, then 0x80 | 0x29 is A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+FFFD, the replacement character itself, takes this branch and becomes EF BF BD.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Lines of text content keep their line breaks as they are.
std::string xml_text(const std::string &text) {
    // Escaping comes first, so the references replaced below can only be ones that xml_escape
    // wrote: a literal "&#10;" in the input is "&amp;#10;" by now and does not match. Tabs and
    // carriage returns stay references, since a parser would turn a raw carriage return into a
    // line feed. Use this for element content only, not for attributes.
    std::string out = xml_escape(text);
    std::string::size_type at;
    while ((at = out.find("&#10;")) != std::string::npos) out.replace(at, 5, "\n");
    return out;
}

}  // namespace

// Decodes one UTF-8 sequence at a time and passes each code point to put_xml_char, which escapes
// and encodes it again. A malformed sequence never stops the loop: it costs one byte and gives one
// U+FFFD, so 41 FF 42 comes out as A, U+FFFD, B.
std::string xml_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned char b = s[i];
        uint32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII;
            // they fall to the last branch. The mask keeps the payload bits of the lead byte.
            c = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // Lead bytes above F4 would encode values past U+10FFFF. F4 itself still can, so the
            // decoded value is checked again further down.
            c = b & 0x07;
            len = 4;
        } else {
            // A continuation byte with no lead before it, or a byte that cannot start a sequence.
            put_xml_char(out, 0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text fails here, and since the loop tests ok first,
        // s[i + k] is not read past the end. With n = 3 and C3 as the last byte, i + len is 4, so
        // it is rejected.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            // Every byte after the first must have the form 10xxxxxx, and adds six bits. For C3
            // A9, c starts as 3 and becomes (3 << 6) | 0x29, which is E9.
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                   (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        // Only the lead byte is skipped, not the whole expected length, so a good character right
        // after a broken one survives: E2 41 gives U+FFFD and then A. A truncated E2 82 therefore
        // gives two replacements, one for each byte.
        if (!ok) {
            put_xml_char(out, 0xFFFD);
            ++i;
            continue;
        }
        put_xml_char(out, c);
        i += len;
    }
    return out;
}

// Records and plan items are paired by index, here and in the functions below, so the plan must
// outlive the run and have an item for every record. Each passed() adds 0 or 1.
size_t PlanRun::passed_count() const {
    size_t n = 0;
    for (size_t i = 0; i < records.size(); ++i) n += records[i].passed(plan->items[i]);
    return n;
}

std::string verdict(const TestItem &item, const ItemRecord &record) {
    // Settled before outcome() is asked, because an item under way has its own word in the reports
    // whatever outcome it would be given.
    if (record.state == ItemRecord::State::Running) return "RUNNING";
    return outcome_text(record.outcome(item));
}

std::vector<Outcome> outcomes(const PlanRun &run) {
    std::vector<Outcome> out;
    for (size_t i = 0; i < run.records.size(); ++i) out.push_back(run.records[i].outcome(run.plan->items[i]));
    return out;
}

// The first reason that applies wins, from the most decisive to the most general. A pass is not
// checked for: junit_report asks only about items that are running, failed, errored or
// interrupted.
std::string failure_message(const TestItem &item, const ItemRecord &r) {
    if (r.state == ItemRecord::State::NoAnswer) return r.note;
    if (r.state == ItemRecord::State::Running) return "the run ended during this item";
    if (r.interrupted) return "interrupted";
    if (r.recorded && !r.recorded->error.empty()) return r.recorded->error;
    // An item expected to fail skips these explanations, since values outside their limits are
    // what it wanted.
    if (!item.expect_fail) {
        // The module's status is the verdict; the values outside explain it.
        if (r.board) {
            std::string outside = failure_text(r.board->reported);
            if (!outside.empty()) return outside;
        }
        // The module returned 0 but the judgement failed the stream, so "status 0" would explain
        // nothing and the note is given instead.
        if (r.judgement && !r.judgement->passed() && r.status == 0) return r.note;
    }
    // Status -1 with the note "no reading arrived" gives "status -1, no reading arrived (expected
    // to pass)".
    std::string message = "status " + std::to_string(r.status);
    if (!r.note.empty()) message += ", " + r.note;
    message += item.expect_fail ? " (expected to fail)" : " (expected to pass)";
    return message;
}

// Only reads the run, so it can be called at any stage of it; items that have not started appear
// with the values their records hold so far. The json type keeps object keys sorted, so the order
// of keys written here is not the order in the file.
std::string json_report(const PlanRun &run) {
    json items = json::array();
    for (size_t i = 0; i < run.records.size(); ++i) {
        const TestItem &item = run.plan->items[i];
        const ItemRecord &r = run.records[i];
        // An explicit object, so an item without parameters gets {} and not null.
        json params = json::object();
        for (const auto &[key, value] : item.params) params[key] = value;
        json results = json::array();
        for (const ResultText &t : r.results)
            results.push_back({{"t", seconds_of(run, t.at_ns)},
                               {"module", t.result.module},
                               {"subcmd", t.result.subcmd},
                               {"text", t.result.text},
                               {"length", t.result.length},
                               {"type", t.result.type}});
        json log = json::array();
        for (const LoggedLine &l : r.log) log.push_back(log_json(run, l));
        // The index counts from 1. The status is null unless the module answered, so that an
        // untouched 0 cannot be read as success. The omitted counts are the total less what was
        // kept: 500 lines logged and 200 kept gives 300. The min keeps the unsigned subtraction
        // from wrapping around if the total is ever the smaller.
        json entry = {{"index", i + 1},
                      {"name", item.name},
                      {"subcmd", item.subcmd},
                      {"params", params},
                      {"expect", item.expect_fail ? "fail" : "pass"},
                      {"state", state_name(r.state)},
                      {"status", r.state == ItemRecord::State::Answered ? json(r.status) : json(nullptr)},
                      {"verdict", verdict(item, r)},
                      {"outcome", verdict(item, r)},
                      {"passed", r.passed(item)},
                      {"interrupted", r.interrupted},
                      {"note", r.note},
                      {"start", r.start},
                      {"duration", r.duration},
                      {"results", results},
                      {"results_total", r.results_total},
                      {"results_omitted", r.results_total - std::min<uint64_t>(r.results_total, r.results.size())},
                      {"log", log},
                      {"log_total", r.log_total},
                      {"log_omitted", r.log_total - std::min<uint64_t>(r.log_total, r.log.size())}};
        // From here on keys are added only when there is something to say; a missing "seconds",
        // "stream" or "measurements" means the item had none.
        if (item.seconds) entry["seconds"] = *item.seconds;
        if (r.stream) entry["stream"] = stream_json(*r.stream);
        if (r.board) entry["measurements"] = board_json(*r.board);
        // Uses the same key as the board's measurements, so for an item that had both the
        // judgement's would replace them.
        if (r.judgement)
            entry["measurements"] = {{"stream", measurements_json(r.judgement->measurements)},
                                     {"failures", r.judgement->failures}};
        items.push_back(entry);
    }
    json session_log = json::array();
    for (const LoggedLine &l : run.outside_log) session_log.push_back(log_json(run, l));
    // "passed" also needs finished, so a report written during the run does not claim a pass. The
    // module pointer and its name and author may be null and then give empty texts and version 0.
    json report = {{"plan", {{"name", run.plan->name}, {"file", run.plan->path}}},
                   {"module",
                    {{"file", run.module_path},
                     {"name", run.module && run.module->name ? run.module->name : ""},
                     {"author", run.module && run.module->author ? run.module->author : ""},
                     {"version", run.module ? run.module->version : 0}}},
                   {"device", run.device},
                   {"calibration", run.calibration},
                   {"started_at", run.started_at},
                   {"duration", run.duration},
                   {"finished", run.finished},
                   {"interrupted", run.interrupted()},
                   {"signal", run.stop_signal ? json(signal_name(run.stop_signal)) : json(nullptr)},
                   {"passed", run.finished && run.all_passed()},
                   {"items_passed", run.passed_count()},
                   {"items_total", run.records.size()},
                   {"summary", summary_line(outcomes(run))},
                   {"identity", identity_json(run.identity)},
                   {"items", items},
                   {"session_log", session_log}};
    // Module texts are bytes, not necessarily UTF-8; keep the report writable whatever they hold.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

namespace {

// Names and values are escaped here, so callers pass raw text; escaping beforehand would double
// it. An empty list writes no element at all.
void put_properties(std::ostringstream &out, const std::vector<std::pair<std::string, std::string>> &props,
                    const char *indent) {
    if (props.empty()) return;
    out << indent << "<properties>\n";
    for (const auto &[name, value] : props)
        out << indent << "  <property name=\"" << xml_escape(name) << "\" value=\"" << xml_escape(value) << "\"/>\n";
    out << indent << "</properties>\n";
}

}  // namespace

// Goes over the items twice, because the totals stand in the opening tags ahead of the test cases.
// Both passes must sort items in the same way, or the totals would disagree with the elements
// below them.
std::string junit_report(const PlanRun &run) {
    size_t failures = 0, errors = 0, skipped = 0;
    for (size_t i = 0; i < run.records.size(); ++i) {
        const ItemRecord &r = run.records[i];
        // Counted as an error ahead of its outcome, to match the <error type="RUNNING"> element
        // written for it below.
        if (r.state == ItemRecord::State::Running) {
            ++errors;
            continue;
        }
        // Passes are not counted, as JUnit derives them from the rest: two passes, a failure, an
        // error and an item not run give tests 5, failures 1, errors 1 and skipped 1.
        switch (r.outcome(run.plan->items[i])) {
            case Outcome::Pass: break;
            case Outcome::Fail: ++failures; break;
            case Outcome::Error:
            case Outcome::Interrupted: ++errors; break;
            case Outcome::NotRun: ++skipped; break;
        }
    }
    std::ostringstream out;
    // Escaped once here and then put into the attributes as it is.
    std::string suite = xml_escape(run.plan->name);
    // Starts with the quote that closes the tests attribute and ends after the one that closes
    // time, so it fits both opening tags and each can go on with its own attributes.
    std::string counts = "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                         "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds(run.duration) + "\"";
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"kivhost\" tests=\"" << run.records.size() << counts << ">\n";
    out << "  <testsuite name=\"" << suite << "\" tests=\"" << run.records.size() << counts
        << " hostname=\"" << xml_escape(run.identity.host_name) << "\" timestamp=\""
        << junit_timestamp(run.identity.started) << "\">\n";
    std::vector<std::pair<std::string, std::string>> props = identity_properties(run.identity);
    // Shows a reader of the file whether the run reached its end; "false" marks a report written
    // while items were still to come.
    props.emplace_back("finished", run.finished ? "true" : "false");
    if (run.stop_signal) props.emplace_back("interrupted", signal_name(run.stop_signal));
    put_properties(out, props, "    ");
    for (size_t i = 0; i < run.records.size(); ++i) {
        const TestItem &item = run.plan->items[i];
        const ItemRecord &r = run.records[i];
        out << "    <testcase classname=\"" << suite << "." << xml_escape(item.subcmd)
            << "\" name=\"" << xml_escape(item.name) << "\" time=\"" << seconds(r.duration)
            << "\">\n";
        if (r.board) put_properties(out, board_properties(*r.board), "      ");
        if (r.judgement) put_properties(out, measurement_properties(r.judgement->measurements), "      ");
        // A passed item matches none of the branches below and gets no element, which is how JUnit
        // marks a pass.
        Outcome outcome = r.outcome(item);
        if (r.state == ItemRecord::State::Running) {
            out << "      <error type=\"RUNNING\" message=\"" << xml_escape(failure_message(item, r)) << "\"/>\n";
        } else if (outcome == Outcome::NotRun) {
            out << "      <skipped message=\"not run\"/>\n";
        } else if (outcome == Outcome::Error || outcome == Outcome::Interrupted) {
            // Not the module's verdict: it did not answer, or the run was cut short.
            out << "      <error type=\"" << outcome_text(outcome) << "\" message=\""
                << xml_escape(failure_message(item, r)) << "\">" << xml_text(r.last_result) << "</error>\n";
        } else if (outcome == Outcome::Fail) {
            out << "      <failure type=\"FAIL\" message=\"" << xml_escape(failure_message(item, r)) << "\">"
                << xml_text(r.last_result) << "</failure>\n";
        }
        if (!r.log.empty() || !r.results.empty()) {
            out << "      <system-out>";
            for (const LoggedLine &l : r.log) out << xml_text(format_log_line(l.line)) << '\n';
            for (const ResultText &t : r.results)
                out << xml_text("result " + t.result.subcmd + ": " + one_line(t.result.text)) << '\n';
            // The buffers may hold fewer lines than were logged: 1000 logged and 400 kept gives
            // "(600 log lines omitted)". The note comes after all the kept lines and results and
            // does not mark where the gap is.
            if (r.log_total > r.log.size())
                out << "(" << r.log_total - r.log.size() << " log lines omitted)\n";
            if (r.results_total > r.results.size())
                out << "(" << r.results_total - r.results.size() << " results omitted)\n";
            out << "</system-out>\n";
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n</testsuites>\n";
    return out.str();
}

}  // namespace kivhost
