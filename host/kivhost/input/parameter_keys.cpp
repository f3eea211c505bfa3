// Known parameter keys per sub-command and the nearest-key suggestion for a misspelt one.
#include "input/parameter_keys.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/input_checks.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

// The list is built on the first call and lives until the program ends, so a caller may keep the
// reference.
const std::vector<std::string> &known_subcommands() {
    static const std::vector<std::string> names = {"pcba", "kiv", "calibration"};
    return names;
}

// An unknown sub-command gives a shared empty list, not an error, so a caller that must tell the
// two apart asks known_subcommands() first, as unknown_parameter() does.
const std::vector<std::string> &known_parameter_keys(const std::string &subcmd) {
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"pcba",
         {"type", "module", "delay", "x_min_limit", "x_max_limit", "y_min_limit", "y_max_limit",
          "z_min_limit", "z_max_limit", "min_limit", "max_limit"}},
        {"kiv", {"type", "module", "delay", "data_type", "test_type"}},
        {"calibration", {"type", "delay", "data_type", "test_type"}},
    };
    static const std::vector<std::string> none;
    auto it = keys.find(subcmd);
    return it == keys.end() ? none : it->second;
}

namespace {

// Edits between two keys, a swap of neighbours counting as one (optimal string alignment).
size_t edit_distance(const std::string &a, const std::string &b) {
    // d[i][j] is the fewest edits between the first i characters of a and the first j of b. The
    // extra row and column stand for an empty prefix, whose distance is the other one's length.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two crossed neighbours are reached from two rows and columns back for one edit:
            // "pcab" to "pcba" costs 1 here and would cost 2 without this step. The test for i and
            // j above 1 keeps the indexes inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// The limit counts bytes read, not characters written: a control byte becomes four characters, so
// the result can be longer than the limit even before the "..." is added.
std::string printable(const std::string &text, size_t limit) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A zero stands in for the byte past the end, so a 0xc2 in last place is copied like any
        // other byte.
        unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        static const char hex[] = "0123456789abcdef";
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {  // a C1 control, U+0080 to U+009F
            out += "\\u00";
            out += hex[next >> 4];
            out += hex[next & 15];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += "...";
    return out;
}

std::optional<std::string> closest_key(const std::string &key,
                                       const std::vector<std::string> &known) {
    // A key of any length is compared, but only its first 64 characters: a suggestion for a
    // longer one would not help, and the table stays small.
    std::string probe = key.substr(0, 64);
    std::optional<std::string> best;
    size_t best_distance = 0;
    for (const std::string &k : known) {
        size_t distance = edit_distance(probe, k);
        // Strictly less, so among equally near keys the one listed first wins.
        if (!best || distance < best_distance) {
            best = k;
            best_distance = distance;
        }
    }
    // Nearer than a third of the longer key, and not a rewrite of the whole shorter one:
    // "max_rate" is a misspelling of "max_rate_hz", "w" is not one of "x".
    if (!best) return std::nullopt;
    size_t longer = std::max(probe.size(), best->size());
    size_t shorter = std::min(probe.size(), best->size());
    // The floor of 1 lets short keys have one edit: for "pcab" and "pcba" 4 / 3 gives 1 and the
    // distance is 1, so the key is offered. For "z_min_limt" and "z_min_limit" the bound is 11 / 3
    // = 3.
    if (best_distance > std::max<size_t>(1, longer / 3) || best_distance >= shorter) return std::nullopt;
    return best;
}

namespace {

std::string joined(const std::vector<std::string> &names) {
    std::string list;
    for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
    return list;
}

// " (did you mean 'x'?)" for the nearest of `known`, else " (LIST_NAME: a, b, c)".
std::string suggestion(const std::string &given, const std::vector<std::string> &known, const std::string &list_name) {
    if (auto near = closest_key(given, known)) return " (did you mean '" + *near + "'?)";
    return " (" + list_name + " " + joined(known) + ")";
}

}  // namespace

std::optional<std::string> unknown_parameter(const std::string &subcmd,
                                             const std::vector<std::string> &keys) {
    const std::vector<std::string> &subcmds = known_subcommands();
    // This comes before the keys, since an unknown sub-command has an empty key list and its first
    // key would be blamed instead.
    if (std::find(subcmds.begin(), subcmds.end(), subcmd) == subcmds.end())
        return "unknown sub-command '" + printable(subcmd) + "'" + suggestion(subcmd, subcmds, "the module has");
    const std::vector<std::string> &known = known_parameter_keys(subcmd);
    for (const std::string &key : keys) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        return "unknown parameter '" + printable(key) + "' for " + subcmd + suggestion(key, known, "it reads");
    }
    return std::nullopt;
}

// Looks at the type, then for each axis at the low limit, the high limit and their order, and
// returns at the first problem. An absent parameter is no problem here, so a test without a type
// or limits passes.
std::optional<ParameterProblem> parameter_value_problem(const ParamList &params) {
    auto find = [&](const std::string &key) -> const std::string * {
        for (const auto &[k, v] : params)
            if (k == key) return &v;
        return nullptr;
    };
    if (const std::string *type = find("type"); type && !sensor_kind_by_type_param(*type)) {
        // The module reads the first three characters: "accelerometer" is "acc".
        std::vector<std::string> prefixes;
        for (const SensorKind &k : sensor_kinds()) prefixes.push_back(k.prefix);
        // Prefix is compared with prefix: "axcelerometer" as a whole is far too many edits from
        // "acc", but its "axc" is only one away.
        return ParameterProblem{"type", "unknown sensor type '" + printable(*type) + "'" +
                                            suggestion(type->substr(0, 3), prefixes, "the module has")};
    }
    for (const char *axis : {"x", "y", "z", "value"}) {
        LimitKeys keys = limit_keys(axis);
        double low = 0, high = 0;
        // The pairs hold addresses, so each parsed number lands in low or high and is still there
        // for the comparison after this loop.
        for (auto [key, value] : {std::pair{&keys.low, &low}, std::pair{&keys.high, &high}}) {
            const std::string *text = find(*key);
            if (!text) continue;
            std::string problem = decimal_problem(*text);
            if (problem.empty()) {
                *value = std::strtod(text->c_str(), nullptr);
                // The range can only be judged on the number, so this runs second, on text whose
                // form decimal_problem() accepted.
                problem = float_problem(*value);
            }
            if (!problem.empty()) return ParameterProblem{*key, *key + " '" + printable(*text) + "' " + problem};
        }
        // Both limits must be given: an absent one is still 0 here, and a lone low limit of 2
        // would seem to be above its high. Equal limits pass.
        if (find(keys.low) && find(keys.high) && low > high)
            return ParameterProblem{keys.low, keys.low + " " + *find(keys.low) + " is above " + keys.high + " " +
                                                  *find(keys.high)};
    }
    return std::nullopt;
}

}  // namespace kivhost
