// The frame of kivhost's HTML reports.
#include "page/html_page.h"
#include "common/number_forms.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "report/junit_report.h"

namespace kivhost {

// The extern is needed because a const array at namespace scope is otherwise private to its source
// file. The sizes are unknown here, so html() appends them as C strings and each must end in a
// null byte.
extern const char kChartJs[], kPageScript[], kPageStyle[];

using nlohmann::json;

std::string html_text(const std::string &text) { return xml_escape(text); }

std::string script_json(const json &data) {
    // The replace handler substitutes bytes that are not UTF-8, where the default would throw.
    // Other non-ASCII text stays as raw UTF-8, which is why the loop below has to look for the
    // line separators as bytes.
    std::string text = data.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    // Outside a string JSON has no '<', '>', '&' or line separators, so escaping them
    // everywhere is safe. U+2028 and U+2029 end a line in older script parsers.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The length check comes
                // before the third byte is read, and i += 2 with the loop's own step passes all
                // three. Other characters starting with E2 80 are copied byte by byte.
                if (text.compare(i, 2, "\xE2\x80") == 0 && i + 2 < text.size() &&
                    (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

json plot_number(const std::optional<double> &value) {
    return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

std::string verdict_class(const std::string &outcome) {
    std::string out = "v-";
    // The cast to unsigned char matters because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (char c : outcome) out += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return html_text(out);
}

// The id is taken from the count before the chart is added, so the first is "chart-1". It goes
// into both the data and the canvas, tying the two together; the caller must put the returned
// element in the body. chart_data must be a JSON object, and its own id, kind and failed entries
// are overwritten.
std::string HtmlPage::chart(const std::string &kind, json chart_data, bool failed) {
    std::string id = "chart-" + std::to_string(charts_.size() + 1);
    chart_data["id"] = id;
    chart_data["kind"] = kind;
    chart_data["failed"] = failed;
    std::string label = chart_data.value("title", std::string());
    charts_.push_back(std::move(chart_data));
    return "<div class=\"chart" + std::string(failed ? " bad" : "") + "\"><canvas id=\"" + id +
           "\" role=\"img\" aria-label=\"" + html_text(label) + "\"></canvas></div>\n";
}

// The order matters: the body with its canvases and the data block come before the scripts, and
// Chart.js comes before the page script. Only the title is escaped here; the body must have been
// escaped when it was added.
std::string HtmlPage::html() const {
    std::string page;
    page.reserve(body_.size() + 260000);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta name=\"generator\" content=\"kivhost\">\n<title>";
    page += html_text(title_);
    page += "</title>\n<style>\n";
    page += kPageStyle;
    page += "</style>\n</head>\n<body data-render=\"pending\">\n";
    page += body_;
    page += "<script type=\"application/json\" id=\"kiv-data\">";
    page += script_json(json{{"charts", charts_}});
    page += "</script>\n<script>\n";
    page += kChartJs;
    page += "\n</script>\n<script>\n";
    page += kPageScript;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace kivhost
