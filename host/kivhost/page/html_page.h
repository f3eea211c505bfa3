// A self-contained HTML page for kivhost's reports: text escaped for HTML, the charts' data as
// JSON in a <script type="application/json"> block that no text can break out of, and
// Chart.js with the page's own script and style inlined, so the file needs nothing else.
#pragma once

#include "common/number_forms.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kivhost {

// Text made safe for HTML content and attributes (markup escaped, bytes that are not UTF-8
// and control characters replaced).
std::string html_text(const std::string &text);

// JSON for a <script> element: every '<', '>', '&', U+2028 and U+2029 as a \u escape, so
// neither "</script>" nor "<!--" in a name can end or change the element; bytes that are not
// UTF-8 replaced.
std::string script_json(const nlohmann::json &data);

// A number for a chart: null unless it is finite.
nlohmann::json plot_number(const std::optional<double> &value);

// CSS class of an outcome's text: "v-pass", "v-fail", "v-not-run", ...
std::string verdict_class(const std::string &outcome);

class HtmlPage {
  public:
    explicit HtmlPage(std::string title) : title_(std::move(title)) {}

    // Adds HTML (already escaped) to the body.
    HtmlPage &operator<<(const std::string &html) {
        body_ += html;
        return *this;
    }

    // A chart of the page script's `kind` ("attempts", "stream", "histogram") drawn from
    // `chart_data`; returns its element to put in the body. `failed` frames it in red.
    std::string chart(const std::string &kind, nlohmann::json chart_data, bool failed = false);

    size_t chart_count() const { return charts_.size(); }
    std::string html() const;

  private:
    std::string title_;
    std::string body_;
    nlohmann::json charts_ = nlohmann::json::array();
};

}  // namespace kivhost
