// The identity of a run, as JSON and as JUnit properties.
#include "record/run_identity.h"

namespace kivhost {

using nlohmann::json;

FileIdentity FileIdentity::of(const std::string &path) {
    FileIdentity f;
    f.path = path;
    if (!path.empty()) f.facts = file_facts(path, f.error);
    return f;
}

namespace {

json file_json(const FileIdentity &f) {
    json j = {{"path", f.path}};
    if (f.facts) {
        j["size"] = f.facts->size;
        j["sha256"] = f.facts->sha256;
    } else {
        j["size"] = nullptr;
        j["sha256"] = nullptr;
        j["error"] = f.error;
    }
    return j;
}

json optional_text(const std::string &text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

json identity_json(const RunIdentity &id) {
    json j = {{"kivhost_version", id.kivhost_version},
              {"hostname", id.host_name},
              {"serial", optional_text(id.serial)},
              {"station", optional_text(id.station)},
              {"line", optional_text(id.line)},
              {"operator", optional_text(id.operator_name)},
              {"module", file_json(id.module)},
              {"descriptor",
               {{"version", id.descriptor_version},
                {"name", id.descriptor_name},
                {"author", id.descriptor_author},
                {"extra_commands", id.extra_commands}}},
              {"device", {{"name", id.device_name}, {"sha256", id.device_sha256}}},
              {"plan", id.plan.path.empty() ? json(nullptr) : file_json(id.plan)},
              {"seed", id.seed ? json(*id.seed) : json(nullptr)},
              {"started_at", utc_iso8601(id.started)},
              {"ended_at", utc_iso8601(id.ended)}};
    return j;
}

std::vector<std::pair<std::string, std::string>> identity_properties(const RunIdentity &id) {
    std::vector<std::pair<std::string, std::string>> p;
    auto add = [&](const char *name, const std::string &value) {
        if (!value.empty()) p.emplace_back(name, value);
    };
    add("kivhost_version", id.kivhost_version);
    add("serial", id.serial);
    add("station", id.station);
    add("line", id.line);
    add("operator", id.operator_name);
    add("module", id.module.path);
    if (id.module.facts) {
        add("module_size", std::to_string(id.module.facts->size));
        add("module_sha256", id.module.facts->sha256);
    }
    add("module_name", id.descriptor_name);
    add("module_author", id.descriptor_author);
    add("module_version", std::to_string(id.descriptor_version));
    add("device", id.device_name);
    add("device_sha256", id.device_sha256);
    add("plan", id.plan.path);
    if (id.plan.facts) add("plan_sha256", id.plan.facts->sha256);
    if (id.seed) add("seed", std::to_string(*id.seed));
    add("started_at", utc_iso8601(id.started));
    add("ended_at", utc_iso8601(id.ended));
    return p;
}

}  // namespace kivhost
