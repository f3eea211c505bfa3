// Report forms of measurements.
#include "report/measurement_forms.h"
#include "common/number_forms.h"

#include <cmath>
#include <cstdio>

namespace kivhost {

using nlohmann::json;

namespace {

// JSON has no NaN or infinity: such a value is null, with its text beside it.
void put_number(json &j, const char *key, const std::optional<double> &v) {
    // An absent value gives a bare null with no "_text" key, so a reader can tell "no value" from
    // "a value that is not finite".
    if (!v) {
        j[key] = nullptr;
    } else if (std::isfinite(*v)) {
        j[key] = *v;
    } else {
        j[key] = nullptr;
        // NaN has to be tested first: a comparison with NaN is false, so `*v > 0` would label it
        // "-inf". For the key "value", an infinite value gives "value": null and "value_text":
        // "inf".
        j[std::string(key) + "_text"] = std::isnan(*v) ? "nan" : *v > 0 ? "inf" : "-inf";
    }
}

}  // namespace

json measurement_json(const Measurement &m) {
    json j = {{"name", m.name}};
    put_number(j, "value", m.value);
    put_number(j, "low", m.low);
    put_number(j, "high", m.high);
    j["low_missing"] = m.low_missing;
    j["high_missing"] = m.high_missing;
    j["unit"] = m.unit;
    j["inside"] = m.inside;
    j["marginal"] = m.marginal;
    return j;
}

json measurements_json(const std::vector<Measurement> &ms) {
    // Starts as an explicit array because a default json is null: an empty list has to come out as
    // [] for a reader that iterates over it.
    json a = json::array();
    for (const Measurement &m : ms) a.push_back(measurement_json(m));
    return a;
}

json board_json(const BoardMeasurements &board) {
    json attempts = json::array();
    for (const BoardAttempt &a : board.attempts)
        attempts.push_back({{"attempt", a.number}, {"passed", a.passed}, {"measurements", measurements_json(a.measurements)}});
    return {{"sensor", board.sensor}, {"attempts", attempts}, {"reported", measurements_json(board.reported)}};
}

std::vector<std::pair<std::string, std::string>> measurement_properties(const std::vector<Measurement> &ms) {
    std::vector<std::pair<std::string, std::string>> p;
    for (const Measurement &m : ms) p.emplace_back(m.name, describe(m));
    return p;
}

std::vector<std::pair<std::string, std::string>> board_properties(const BoardMeasurements &board) {
    // The reported values come first under their bare names. The attempts follow with their number
    // in the name, so the same axis in two attempts does not give two equal names.
    std::vector<std::pair<std::string, std::string>> p = measurement_properties(board.reported);
    for (const BoardAttempt &a : board.attempts)
        for (const Measurement &m : a.measurements)
            p.emplace_back("attempt " + std::to_string(a.number) + ": " + m.name, describe(m));
    return p;
}

std::string measurements_cell(const std::vector<Measurement> &ms, bool colour) {
    // One unit for the cell when all share it, as a reading's values do; else one each.
    bool shared = true;
    // On an empty list the loop body never runs, so front() is not reached and `shared` stays
    // true; the unit at the end therefore checks for an empty list again.
    for (const Measurement &m : ms) shared = shared && m.unit == ms.front().unit;
    std::string cell;
    for (const Measurement &m : ms) {
        std::string part = m.name + " = " + (m.value ? value_text(*m.value) : std::string("-"));
        if (!m.inside) part += " ✗";
        if (m.marginal) part += " (marginal)";
        // A one-sided limit keeps its brackets with "-" for the open end, as in "[45.00000, -]";
        // with neither limit there are no brackets.
        if (m.low || m.high)
            part += " [" + (m.low ? value_text(*m.low) : std::string("-")) + ", " +
                    (m.high ? value_text(*m.high) : std::string("-")) + "]";
        if (!shared && !m.unit.empty()) part += " " + m.unit;
        // Colour goes on once the part is complete, so the mark, the limits and the part's own
        // unit are inside it. A value both outside and marginal gets yellow around red, and the
        // inner red is what shows.
        if (!m.inside && colour) part = "\033[31m" + part + "\033[0m";
        if (m.marginal && colour) part = "\033[33m" + part + "\033[0m";
        cell += (cell.empty() ? "" : ", ") + part;
    }
    // The shared unit follows the last colour reset, so it stays uncoloured even after a red
    // value.
    if (shared && !ms.empty() && !ms.front().unit.empty()) cell += " " + ms.front().unit;
    return cell;
}

namespace {

// "size" and "sha256" are present either way, as null when the file's facts could not be had;
// "error" is added in that case alone.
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

// Optional texts that are empty become null, while the version, host, descriptor and device fields
// keep an empty string. A plan without a path is null as a whole, and a seed of 0 is written as 0,
// distinct from no seed.
json identity_json(const RunIdentity &id) {
    json j = {{"run_uuid", optional_text(id.run_uuid)},
              {"kivhost_version", id.kivhost_version},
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

}  // namespace kivhost
