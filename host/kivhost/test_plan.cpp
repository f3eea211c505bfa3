// Parsing test plans. Every item is checked before the first one runs.
#include "test_plan.h"

#include <map>

#include "toml_input.h"

namespace kivhost {

namespace {

using ParamMap = std::map<std::string, std::string>;

// Turns each value into text, whatever its scalar type, and reports nested tables and arrays at
// their own position. The map leaves the keys unique and sorted.
ParamMap read_params(TableReader &owner, const toml::node &node) {
    ParamMap params;
    for (auto &&[key, value] : owner.table(node)) {
        if (value.is_table() || value.is_array())
            owner.fail(value, "parameter '" + std::string(key.str()) +
                                  "' must be a string, a number or a boolean");
        params[std::string(key.str())] = scalar_text(value, owner.path());
    }
    return params;
}

TestItem read_item(const toml::table &table, const ParamMap &defaults, const std::string &path) {
    TableReader r(table, path, "item");
    TestItem item;
    item.where = where(table, path);
    item.name = r.text(r.required("name"));
    item.subcmd = r.text(r.required("subcmd"));
    // Starts from a copy of the plan's defaults, which the item's own values then override key by
    // key. Defaults delay=20 and type=acc with an item's delay=100 give delay=100 and type=acc. An
    // item can replace a default but not remove it.
    ParamMap params = defaults;
    if (const toml::node *p = r.optional("params"))
        for (auto &[key, value] : read_params(r, *p)) params[key] = value;
    // Copying from the map gives the key order that ParamList promises, whatever the order in the
    // file.
    item.params.assign(params.begin(), params.end());
    if (const toml::node *s = r.optional("seconds")) {
        if (item.subcmd != "kiv") r.fail(*s, "seconds applies only to \"kiv\" items");
        item.seconds = r.seconds(*s, "seconds");
    } else if (item.subcmd == "kiv") {
        r.fail_here("item '" + item.name + "' streams (\"kiv\") and needs a seconds duration");
    }
    if (const toml::node *e = r.optional("expect")) {
        std::string expect = r.text(*e);
        if (expect != "pass" && expect != "fail") r.fail(*e, "expect is \"pass\" or \"fail\"");
        // Without "expect" the item keeps expect_fail = false, the same as "pass".
        item.expect_fail = expect == "fail";
    }
    if (const toml::node *t = r.optional("timeout")) {
        item.timeout = r.seconds(*t, "timeout");
    }
    r.finish();
    return item;
}

// Drops the directories and the last extension: "plans/board.v2.toml" gives "board.v2". A name
// whose only dot comes first, such as ".toml", is kept whole.
std::string file_stem(const std::string &path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

TestPlan load_test_plan(const std::string &path) {
    toml::table root = read_toml_file(path, "test plan");
    TableReader r(root, path, "test plan");
    TestPlan plan;
    plan.path = path;
    plan.name = file_stem(path);
    // A "name" in the file replaces the one taken from the path.
    if (const toml::node *n = r.optional("name")) plan.name = r.text(*n);
    ParamMap defaults;
    // Read before the items because each one starts from these values, so the table may stand
    // anywhere in the file.
    if (const toml::node *d = r.optional("defaults")) defaults = read_params(r, *d);
    if (const toml::node *items = r.optional("item")) {
        for (const toml::node &entry : r.array(*items))
            plan.items.push_back(read_item(r.table(entry), defaults, path));
    }
    r.finish();
    // Catches both a missing "item" key and an empty array, so a returned plan has at least one
    // item.
    if (plan.items.empty()) throw InputError(path + ": the plan has no [[item]]");
    return plan;
}

}  // namespace kivhost
