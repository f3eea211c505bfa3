// Parsing test plans. Every item is checked before the first one runs.
#include "input/test_plan.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/output_paths.h"
#include "input/parameter_keys.h"
#include "input/stream_limits_input.h"
#include "input/toml_input.h"
#include "judge/sensor_kinds.h"

namespace kivhost {

namespace {

// Each parameter's text, and where its key stands for messages.
struct Param {
    // What the module will receive: this text is copied into TestItem::params, and the number or
    // boolean type from the TOML is gone by then.
    std::string text;
    // Points at the key and not at its value, and stays with the parameter when a default is
    // merged into an item.
    std::string where;
};
using Params = std::map<std::string, Param>;

// Serves both [defaults] and an item's own params. The map sorts by key, and that order carries
// over to the ParamLists built from it.
Params read_params(TableReader &owner, const toml::node &node) {
    Params params;
    for (auto &&[key, value] : owner.table(node)) {
        if (value.is_table() || value.is_array())
            owner.fail(value, "parameter '" + std::string(key.str()) +
                                  "' must be a string, a number or a boolean");
        params[std::string(key.str())] = {scalar_text(value, owner.path()), where(key, value, owner.path())};
    }
    return params;
}

// [defaults] reach every item, so a default counts as known when any sub-command reads it.
void check_default_keys(const Params &defaults) {
    for (const auto &[key, param] : defaults) {
        bool known = false;
        std::vector<std::string> all;
        for (const char *subcmd : {"pcba", "kiv", "calibration"}) {
            const auto &keys = known_parameter_keys(subcmd);
            // One sub-command that reads the key is enough: module passes because pcba and kiv
            // read it, though calibration does not.
            known = known || std::find(keys.begin(), keys.end(), key) != keys.end();
            all.insert(all.end(), keys.begin(), keys.end());
        }
        if (known) continue;
        std::string message = "unknown parameter '" + printable(key) + "' in [defaults]";
        if (auto near = closest_key(key, all)) message += " (did you mean '" + *near + "'?)";
        throw InputError(param.where + ": " + message);
    }
}

// A board test given one limit of a pair fails every phone: the module reads the other as 0
// (`z_min_limit = 3` alone is the window [3, 0]). Refused unless the item says it means it.
void check_limit_pairs(const SensorKind &kind, const Params &params) {
    // params is the merged map, so one limit from [defaults] and the other from the item count as
    // a whole pair.
    for (const std::string &name : value_names(kind)) {
        LimitKeys keys = limit_keys(name);
        auto low = params.find(keys.low), high = params.find(keys.high);
        // True when both limits are given or both are absent; only a lone limit goes on to the
        // error.
        if ((low == params.end()) == (high == params.end())) continue;
        const auto &given = low != params.end() ? *low : *high;
        const std::string &missing = low != params.end() ? keys.high : keys.low;
        // The absent end is shown as 0: y_max_limit = 0.5 alone gives [0, 0.5], and z_min_limit =
        // 3 alone gives [3, 0].
        std::string window = low != params.end() ? "[" + low->second.text + ", 0]" : "[0, " + high->second.text + "]";
        throw InputError(given.second.where + ": " + given.first + " is given without " + missing +
                         ", which the module then reads as 0 (the window " + window +
                         "); give both, or missing_limit_is_zero = true in the item if that is meant");
    }
}

// A name as the plan gives it, shown by the terminal and kept by reports and databases as it
// is: a control character would drive a terminal, and a NUL cut the name short in a database.
std::string name_text(const TableReader &r, const toml::node &node, const char *what) {
    std::string text = r.text(node);
    for (size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and then bytes from 0x80 up would be negative and fail the
        // comparisons below.
        auto c = static_cast<unsigned char>(text[i]);
        unsigned code = c;
        auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        // UTF-8 writes these code points as 0xC2 and a second byte equal to the code point, so C2
        // 85 is U+0085. Other bytes from 0x80 up fall to the next branch and pass, which leaves
        // accented letters and other scripts alone. A 0xC2 at the very end sees 0 as its next
        // byte.
        if (c == 0xC2 && next >= 0x80 && next <= 0x9F) code = next;  // U+0080 to U+009F
        else if (c >= 0x20 && c != 0x7F) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "U+%04X", code);
        r.fail(node, std::string(what) + " '" + printable(text) + "' holds the control character " + hex +
                         "; a name is printable text");
    }
    return text;
}

// Builds one item from its [[item]] table. An operator's step returns early, with its own short
// set of keys. A module's test goes on in an order that matters: its own params are merged with
// the defaults, keys are checked before values, and the sensor kind is looked up before the limits
// that depend on it. Both ways out call r.finish() after their last key is read.
TestItem read_item(const toml::table &table, const Params &defaults, bool allow_unknown,
                   const std::string &path) {
    TableReader r(table, path, "item");
    TestItem item;
    item.where = where(table, path);
    item.name = name_text(r, r.required("name"), "the item name");
    if (const toml::node *step = r.optional("step")) {
        item.step = r.text(*step);
        // is_step() asks only whether step has text, so a blank one is refused here: "" would not
        // count as a step at all, and spaces alone would show the operator nothing to do.
        if (item.step.find_first_not_of(" \t\r\n") == std::string::npos)
            r.fail(*step, "step is empty (what the operator does: \"Cover the proximity sensor, then press Enter\")");
        item.subcmd = kStepSubcmd;
        for (const char *key : {"subcmd", "params", "seconds", "expect", "record", "limits", "allow_unknown_params"})
            if (const toml::node *n = table.get(key))
                r.fail(*n, std::string(key) + " applies to a test of the module, not to an operator's step");
        // A step's timeout goes to step_timeout, which has no default. item.timeout keeps its 30
        // seconds, which concern answers of the module.
        if (const toml::node *t = r.optional("timeout")) item.step_timeout = r.seconds(*t, "timeout");
        r.finish();
        return item;
    }
    item.subcmd = r.text(r.required("subcmd"));
    // The item can only widen the permission: false here does not take back a true from the plan
    // or the caller.
    if (const toml::node *a = r.optional("allow_unknown_params")) allow_unknown = allow_unknown || r.boolean(*a);
    item.allow_unknown_params = allow_unknown;
    Params own;
    if (const toml::node *p = r.optional("params")) own = read_params(r, *p);
    // Each parameter with where it was set: in the item, else in [defaults].
    Params params = own;
    // insert leaves keys that are already there alone, so the item wins: delay = 5 in the item
    // stays 5 against delay = 20 in [defaults], and its position stays that of the item.
    params.insert(defaults.begin(), defaults.end());
    if (!allow_unknown) {
        // The empty key list tests the sub-command alone, so a misspelt one is reported at subcmd
        // even when the item has no params.
        if (auto message = unknown_parameter(item.subcmd, {}))
            throw InputError(where(r.required("subcmd"), path) + ": " + *message);
        // Only the item's own keys are held against its sub-command. Defaults were checked by
        // check_default_keys and may hold keys this sub-command does not read, such as module for
        // calibration.
        for (const auto &[key, param] : own)
            if (auto message = unknown_parameter(item.subcmd, {key})) throw InputError(param.where + ": " + *message);
    }
    for (const auto &[key, param] : params) item.params.emplace_back(key, param.text);
    if (!allow_unknown) {
        // Values are checked after the merge because a conflict can span both sources: z_min_limit
        // = 10.3 in [defaults] and z_max_limit = 9.3 in the item are each fine alone. The error
        // then points at the line of the key named, here the one in [defaults].
        if (auto problem = parameter_value_problem(item.params))
            throw InputError(params[problem->key].where + ": " + problem->message);
    }
    const SensorKind *kind = nullptr;
    // kind stays null without a type parameter. The axis check in read_stream_limits and the pair
    // check below both need it and are skipped then.
    if (auto type = params.find("type"); type != params.end()) kind = sensor_kind_by_type_param(type->second.text);
    if (const toml::node *l = r.optional("limits")) {
        if (item.subcmd != "kiv") r.fail(*l, "limits apply only to \"kiv\" items");
        item.limits = read_stream_limits(r.table(*l), path, kind);
    }
    bool zero_meant = false;
    if (const toml::node *z = r.optional("missing_limit_is_zero")) zero_meant = r.boolean(*z);
    item.missing_limit_is_zero = zero_meant;
    if (item.subcmd == "pcba" && kind && !zero_meant) check_limit_pairs(*kind, params);
    if (const toml::node *s = r.optional("seconds")) {
        if (item.subcmd != "kiv") r.fail(*s, "seconds applies only to \"kiv\" items");
        item.seconds = r.seconds(*s, "seconds");
    } else if (item.subcmd == "kiv") {
        // In a TestItem, unset seconds means streaming until Ctrl-C, which would hold up the items
        // that follow in the plan.
        r.fail_here("item '" + item.name + "' streams (\"kiv\") and needs a seconds duration");
    }
    if (const toml::node *e = r.optional("expect")) {
        std::string expect = r.text(*e);
        if (expect != "pass" && expect != "fail") r.fail(*e, "expect is \"pass\" or \"fail\"");
        item.expect_fail = expect == "fail";
    }
    if (const toml::node *t = r.optional("timeout")) {
        item.timeout = r.seconds(*t, "timeout");
    }
    if (const toml::node *f = r.optional("record")) {
        if (item.subcmd != "kiv") r.fail(*f, "record applies only to \"kiv\" items");
        std::string file = r.text(*f);
        if (file.empty()) r.fail(*f, "record is empty (a file name)");
        // Kept before the path is resolved: for plans/a.toml and record = "out.csv", record_text
        // is out.csv and record becomes plans/out.csv.
        item.record_text = file;
        // Like every file a TOML file names, found beside it.
        size_t slash = path.rfind('/');
        if (file[0] != '/' && slash != std::string::npos) file = path.substr(0, slash + 1) + file;
        // Takes the resolved path, since that is the file the readings will go to.
        check_record_path(file);
        item.record = file;
    }
    r.finish();
    return item;
}

// plans/line.a.toml gives line.a, as only the last extension goes. A dot at the start of the name
// is no extension, so .toml stays .toml.
std::string file_stem(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

// Reads the settings of the whole plan first, then the items, since each item needs the defaults
// and the final allow_unknown_params. The first mistake throws, so a caller gets a complete plan
// or none.
TestPlan load_test_plan(const std::string &path, bool allow_unknown_params) {
    toml::table root = read_toml_file(path, "test plan");
    TableReader r(root, path, "test plan");
    TestPlan plan;
    plan.path = path;
    plan.name = file_stem(path);
    if (const toml::node *n = r.optional("name")) plan.name = name_text(r, *n, "the plan name");
    if (const toml::node *n = r.optional("station")) plan.station = name_text(r, *n, "the station");
    if (const toml::node *n = r.optional("line")) plan.line = name_text(r, *n, "the line");
    if (const toml::node *a = r.optional("allow_unknown_params"))
        allow_unknown_params = allow_unknown_params || r.boolean(*a);
    Params defaults;
    if (const toml::node *d = r.optional("defaults")) defaults = read_params(r, *d);
    // Checks keys only; the values of [defaults] are checked in read_item, once merged with an
    // item's own.
    if (!allow_unknown_params) check_default_keys(defaults);
    for (const auto &[key, param] : defaults) plan.defaults.emplace_back(key, param.text);
    if (const toml::node *items = r.optional("item")) {
        if (items->is_table()) r.fail(*items, "[item] is one table: each item of a plan is an [[item]]");
        std::map<std::string, int64_t> names;  // the line of each item's first [[item]]
        for (const toml::node &entry : r.array(*items)) {
            plan.items.push_back(read_item(r.table(entry), defaults, allow_unknown_params, path));
            const TestItem &item = plan.items.back();
            // emplace does not overwrite, so on a repeated name `first` still holds the line of
            // the earlier item. The item has been read in full by now, so a mistake inside it is
            // reported before its repeated name.
            auto [first, added] = names.emplace(item.name, entry.source().begin.line);
            if (!added)
                throw InputError(item.where + ": a second item named '" + printable(item.name) + "' (the first is at line " +
                                 std::to_string(first->second) + "); item names are unique within a plan");
        }
    }
    r.finish();
    if (plan.items.empty()) throw InputError(path + ": the plan has no [[item]]");
    return plan;
}

}  // namespace kivhost
