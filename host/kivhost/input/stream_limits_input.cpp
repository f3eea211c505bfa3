// Reading stream limits from a plan, each mistake reported at its own key.
#include "input/stream_limits_input.h"

#include <algorithm>
#include <cmath>

#include "input/parameter_keys.h"
#include "input/toml_input.h"

namespace kivhost {

namespace {

// Turns an item's limits table into a StreamLimits and throws InputError at the first node that
// does not fit. read_stream_limits walks the keys and hands the values on: finite_number reads the
// rates and the gap, and range reads an axis's mean and sd, calling finite_number for both ends.
// Refusals go through fail, which puts the node's position before the message. The two rates are
// compared with each other only after the whole table is read.
[[noreturn]] void fail(const toml::node &node, const std::string &path, const std::string &message) {
    throw InputError(where(node, path) + ": " + message);
}

// Only builds the text; the caller throws it. The full list of known keys appears only when
// closest_key has none to suggest.
std::string unknown_key(const std::string &key, const std::vector<std::string> &known, const char *what) {
    std::string message = "unknown " + std::string(what) + " '" + printable(key) + "'";
    if (auto near = closest_key(key, known)) return message + " (did you mean '" + *near + "'?)";
    std::string list;
    for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
    return message + " (known: " + list + ")";
}

double finite_number(const toml::node &node, const std::string &path, const std::string &key) {
    std::optional<double> v;
    // value_exact yields a value only for a node of that very type, so 50 and 50.0 both end up as
    // 50.0, while true and "50" leave v unset and are refused below.
    if (auto i = node.value_exact<int64_t>()) v = static_cast<double>(*i);
    if (auto d = node.value_exact<double>()) v = *d;
    if (!v) fail(node, path, key + " must be a number");
    // TOML can spell inf and nan as floats, so they get as far as this line.
    if (!std::isfinite(*v)) fail(node, path, key + " must be finite");
    return *v;
}

Range range(const toml::node &node, const std::string &path, const std::string &key) {
    const toml::array *a = node.as_array();
    if (!a || a->size() != 2) fail(node, path, key + " must be [low, high]");
    // Each end is passed as its own node, so a bad second number is reported at its own place and
    // not at the start of the array.
    Range r{finite_number(*a->get(0), path, key), finite_number(*a->get(1), path, key)};
    // Equal ends are allowed: [5, 5] is a window of one value, while [3, 1] is refused.
    if (r.first > r.second) fail(node, path, key + ": low is above high");
    return r;
}

}  // namespace

StreamLimits read_stream_limits(const toml::table &limits, const std::string &path, const SensorKind *kind) {
    static const std::vector<std::string> keys = {"min_rate_hz", "max_rate_hz", "max_gap_ms", "x", "y", "z", "value"};
    static const std::vector<std::string> axis_keys = {"mean", "sd"};
    StreamLimits l;
    for (auto &&[key_name, node] : limits) {
        std::string key(key_name.str());
        // node is a structured binding, which a lambda cannot capture directly before C++20; the
        // init-capture gives it a name that can be captured.
        auto positive = [&, &node = node]() {
            double v = finite_number(node, path, key);
            if (!(v > 0)) fail(node, path, key + " must be above 0");
            return v;
        };
        if (key == "min_rate_hz") {
            l.min_rate_hz = positive();
        } else if (key == "max_rate_hz") {
            l.max_rate_hz = positive();
        } else if (key == "max_gap_ms") {
            l.max_gap_ms = positive();
        } else if (key == "x" || key == "y" || key == "z" || key == "value") {
            const toml::table *axis = node.as_table();
            if (!axis) fail(node, path, "limits of axis " + key + " are a table: mean = [low, high], sd = [low, high]");
            // Without a kind, all four axis names are accepted, as nothing here tells which of
            // them the stream will have.
            if (kind) {
                std::vector<std::string> names = value_names(*kind);
                if (std::find(names.begin(), names.end(), key) == names.end()) {
                    std::string has;
                    for (const std::string &n : names) has += (has.empty() ? "" : ", ") + n;
                    fail(node, path, "limits of axis " + key + ": a stream of " + kind->display + " has no axis " +
                                         key + ", only " + has + " (it would fail as " + key + " not measured)");
                }
            }
            // mean and sd are independent: an axis may give either alone, and the one left out
            // gets no entry in its map.
            for (auto &&[figure_name, figure] : *axis) {
                std::string figure_key(figure_name.str());
                if (figure_key == "mean")
                    l.mean[key] = range(figure, path, key + ".mean");
                else if (figure_key == "sd")
                    l.sd[key] = range(figure, path, key + ".sd");
                else
                    fail(figure, path, unknown_key(figure_key, axis_keys, "axis limit"));
            }
        } else {
            fail(node, path, unknown_key(key, keys, "stream limit"));
        }
    }
    // Waits for the end of the loop because it needs both rates, whichever is read first. Equal
    // rates pass. min_rate_hz can only have been set from this table, so get() finds its node
    // here.
    if (l.min_rate_hz && l.max_rate_hz && *l.min_rate_hz > *l.max_rate_hz)
        fail(*limits.get("min_rate_hz"), path, "min_rate_hz is above max_rate_hz");
    return l;
}

}  // namespace kivhost
