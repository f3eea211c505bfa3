// The identity of a run, and its JUnit properties.
#include "record/run_identity.h"

namespace kivhost {

// Gathers the facts of a file and flattens a run's identity into name and value pairs for a
// report. FileIdentity::of skips the read for an empty path, which leaves facts and error both
// empty, so "no file given" can be told from "could not be read". identity_properties uses the
// facts only where they are set.
FileIdentity FileIdentity::of(const std::string &path) {
    FileIdentity f;
    f.path = path;
    if (!path.empty()) f.facts = file_facts(path, f.error);
    return f;
}

std::vector<std::pair<std::string, std::string>> identity_properties(const RunIdentity &id) {
    std::vector<std::pair<std::string, std::string>> p;
    auto add = [&](const char *name, const std::string &value) {
        // An empty value drops its pair, so an absent field leaves no blank property.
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
    // A number is never empty text, so a version of 0 is still listed.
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
