// The JUnit report, written by hand (it is a handful of elements).
#include "report/junit_report.h"
#include "common/number_forms.h"

#include <sstream>

#include "report/measurement_forms.h"

namespace kivhost {

namespace {

// Three decimals for each time attribute, suite and test case alike: 1.5 is written as 1.500.
std::string seconds(double s) { return formatted("%.3f", s); }

// Appends one code point as UTF-8, or U+FFFD for one XML 1.0 cannot carry.
void put_xml_char(std::string &out, uint32_t c) {
    bool allowed = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                   (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    // The replacement happens before the switch and the encoder, so it takes the normal path out:
    // 0xFFFD falls in the three-byte branch and becomes EF BF BD.
    if (!allowed) c = 0xFFFD;
    // Both quote marks are escaped because the same text goes into attribute values as well as
    // element content.
    switch (c) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        case '\'': out += "&apos;"; return;
        // An XML parser turns a raw tab or line break in an attribute into a space; a character
        // reference survives.
        case '\t': out += "&#9;"; return;   // kept as they are in attributes too
        case '\n': out += "&#10;"; return;
        case '\r': out += "&#13;"; return;
        default: break;
    }
    // UTF-8 by size of the code point: the lead byte carries the length and the top bits, each
    // further byte six more. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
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
    // Escaping first makes the undo exact: a literal "&#10;" in the input has become "&amp;#10;"
    // by now and no longer matches, so only real line breaks are restored. Tabs and carriage
    // returns stay references.
    std::string out = xml_escape(text);
    std::string::size_type at;
    while ((at = out.find("&#10;")) != std::string::npos) out.replace(at, 5, "\n");
    return out;
}

}  // namespace

std::string xml_escape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size(), i = 0;
    // Decodes one sequence per pass and hands the code point to put_xml_char. Every path advances
    // i by at least one, so malformed input cannot stall the loop.
    while (i < n) {
        unsigned char b = s[i];
        uint32_t c;
        size_t len;
        // The lead byte fixes the length. C0 and C1 could only start overlong forms and F5 upwards
        // lies past U+10FFFF, so they fall to the last branch together with stray continuation
        // bytes.
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            len = 4;
        } else {
            put_xml_char(out, 0xFFFD);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text fails here, before the loop below would read
        // past the buffer.
        bool ok = i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
                   (c >= 0xD800 && c <= 0xDFFF)))
            ok = false;
        // Only the lead byte is consumed, so decoding resumes at the very next one: E2 41 gives
        // U+FFFD and then "A", and the encoded surrogate ED A0 80 gives three U+FFFD.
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

namespace {

void put_properties(std::ostringstream &out, const std::vector<std::pair<std::string, std::string>> &props,
                    const char *indent) {
    // No entries, no element: an empty list leaves no bare properties tag behind.
    if (props.empty()) return;
    out << indent << "<properties>\n";
    for (const auto &[name, value] : props)
        out << indent << "  <property name=\"" << xml_escape(name) << "\" value=\"" << xml_escape(value) << "\"/>\n";
    out << indent << "</properties>\n";
}

}  // namespace

std::string junit_report(const PlanRun &run) {
    // Counted in a pass of its own because the totals stand in the opening tags, ahead of the test
    // cases. The sorting here must agree with the elements chosen in the second loop, or the
    // totals contradict the body.
    size_t failures = 0, errors = 0, skipped = 0;
    for (const ItemRun &r : run.items) {
        // An item still running counts as an error whatever outcome() says, matching the RUNNING
        // error element written for it below.
        if (r.state == ItemState::Running) {
            ++errors;
            continue;
        }
        switch (r.outcome()) {
            case Outcome::Pass: break;
            case Outcome::Fail: ++failures; break;
            case Outcome::Error:
            case Outcome::Interrupted: ++errors; break;
            case Outcome::NotRun: ++skipped; break;
        }
    }
    std::ostringstream out;
    // Already escaped, and reused as the front of each classname; escaping it again would turn
    // "&amp;" into "&amp;amp;".
    std::string suite = xml_escape(run.plan_name);
    // Starts with the quote that closes the tests attribute and ends with time closed, so both
    // opening tags can append it straight after their item count.
    std::string counts = "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                         "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds(run.duration) + "\"";
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"kivhost\" tests=\"" << run.items.size() << counts << ">\n";
    out << "  <testsuite name=\"" << suite << "\" tests=\"" << run.items.size() << counts
        << " hostname=\"" << xml_escape(run.identity.host_name) << "\" timestamp=\""
        << junit_timestamp(run.identity.started) << "\">\n";
    std::vector<std::pair<std::string, std::string>> props = identity_properties(run.identity);
    props.emplace_back("finished", run.finished ? "true" : "false");
    // A zero stop_signal means no signal, and the property is left out.
    if (run.stop_signal) props.emplace_back("interrupted", signal_name(run.stop_signal));
    put_properties(out, props, "    ");
    for (const ItemRun &r : run.items) {
        const TestItem &item = r.item;
        out << "    <testcase classname=\"" << suite << "." << xml_escape(item.subcmd)
            << "\" name=\"" << xml_escape(item.name) << "\" time=\"" << seconds(r.duration)
            << "\">\n";
        if (r.board) put_properties(out, board_properties(*r.board), "      ");
        if (r.judgement) put_properties(out, measurement_properties(r.judgement->measurements), "      ");
        Outcome outcome = r.outcome();
        // Tested before the outcome, as in the counting loop. A passed item matches none of these
        // branches and gets no result element, which is how JUnit marks a pass.
        if (r.state == ItemState::Running) {
            out << "      <error type=\"RUNNING\" message=\"" << xml_escape(failure_message(r)) << "\"/>\n";
        } else if (outcome == Outcome::NotRun) {
            out << "      <skipped message=\"not run\"/>\n";
        } else if (outcome == Outcome::Error || outcome == Outcome::Interrupted) {
            // Not the module's verdict: it did not answer, or the run was cut short.
            out << "      <error type=\"" << outcome_text(outcome) << "\" message=\""
                << xml_escape(failure_message(r)) << "\">" << xml_text(r.last_result) << "</error>\n";
        } else if (outcome == Outcome::Fail) {
            // The message attribute holds the short reason, and the element body the last result
            // with its line breaks kept.
            out << "      <failure type=\"FAIL\" message=\"" << xml_escape(failure_message(r)) << "\">"
                << xml_text(r.last_result) << "</failure>\n";
        }
        // Kept log lines come first, then the results, each flattened to one line. With neither,
        // the element is left out.
        if (!r.log.empty() || !r.results.empty()) {
            out << "      <system-out>";
            for (const LogEntry &l : r.log) out << xml_text(format_log_line(l)) << '\n';
            for (const ResultEntry &t : r.results)
                out << xml_text("result " + t.subcmd + ": " + one_line(t.text)) << '\n';
            // The totals can exceed what was kept: 1200 logged with 1000 kept prints "(200 log
            // lines omitted)". The comparison also keeps the unsigned subtraction from wrapping.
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
