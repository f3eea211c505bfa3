// A plan run turned into the rows the results database keeps.
#include "record/stored_run.h"

#include "common/identity.h"

#include <sys/random.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace kivhost {

namespace {

// Flattens a PlanRun into a StoredRun of plain fields, items and measurements. stored_run copies
// the identity, counts outcomes over the whole plan, then builds a row for each item that ran and
// was not interrupted; stored() and finite() keep NaN and infinities out of numeric fields on the
// way, and value_text, meant only for such values, names them. Ids come by two paths: random_uuid
// for a run without one, and derived_run_uuid, which spells a StoredRun out through FieldText and
// hands that text to name_uuid.
std::string value_text(double v) {
    if (std::isnan(v)) return "nan";
    return v > 0 ? "inf" : "-inf";
}

// JSON has no NaN or infinity, so such a figure is written as null.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::optional<double> finite(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Errors and unfinished runs both come out as FAIL here, where run_verdict would give Error.
const char *run_outcome(const PlanRun &run) {
    if (run.interrupted()) return "INTERRUPTED";
    return run.finished && run.all_passed() ? "PASS" : "FAIL";
}

StoredMeasurement stored(std::optional<long long> attempt, const Measurement &m) {
    StoredMeasurement s;
    s.attempt = attempt;
    s.name = m.name;
    s.value = finite(m.value);
    // An infinite value leaves the number unset and the text "inf", so it can be told from a
    // missing value, which sets neither.
    if (m.value && !std::isfinite(*m.value)) s.value_text = value_text(*m.value);
    s.low = finite(m.low);
    s.high = finite(m.high);
    s.low_missing = m.low_missing;
    s.high_missing = m.high_missing;
    s.unit = m.unit;
    s.inside = m.inside;
    return s;
}

}  // namespace

std::string db_time(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    // Division truncates toward zero, so a time before 1970 needs the second below: -1500 ms gives
    // -1, then -2, and the fraction further down comes to 500, that is 23:59:58.500.
    if (ms % 1000 < 0) --t;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return out;
}

std::string random_uuid() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be stopped by a signal, so it is called until
    // all 16 are in.
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for a run id");
        }
        got += static_cast<size_t>(n);
    }
    // Sets the version to 4 and, in the next line, the top variant bits to 10, as a random UUID
    // requires; 0xff would become 0x4f here and 0xbf there.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return uuid_text(b);
}

namespace {

// Each field as its length and bytes, a number in its exact text, NULL as "-": no two runs
// that differ in any field give the same text.
struct FieldText {
    std::string out;
    FieldText &text(const std::string &t) {
        // The length prefix keeps neighbours apart: "ab", "c" give 2:ab1:c, while "a", "bc" give
        // 1:a2:bc.
        out += std::to_string(t.size()) + ":" + t;
        return *this;
    }
    FieldText &integer(long long v) { return text(std::to_string(v)); }
    FieldText &integer(const std::optional<long long> &v) {
        // The bare dash has no length prefix, so NULL differs from the text "-", which is 1:-.
        if (!v) out += "-";
        return v ? integer(*v) : *this;
    }
    FieldText &real(const std::optional<double> &v) {
        if (!v) {
            out += "-";
            return *this;
        }
        char buffer[40];
        // Seventeen significant digits tell any two different finite doubles apart; 0.1 becomes
        // 0.10000000000000001.
        std::snprintf(buffer, sizeof buffer, "%.17g", *v);
        return text(buffer);
    }
};

// kivhost's own namespace for the ids of migrated runs.
constexpr unsigned char kMigratedRunNamespace[16] = {0x52, 0x91, 0x75, 0xea, 0x40, 0x5e, 0x4b, 0x34,
                                                     0xb4, 0x00, 0xce, 0x64, 0x7f, 0x4f, 0x8f, 0xe9};

}  // namespace

// The order and form of the fields are part of the id: adding, dropping or moving one gives the
// same row another id. The row id sets apart two runs with equal fields, and nothing random goes
// in, so an unchanged row gives the same text again.
std::string derived_run_uuid(const StoredRun &r, long long row_id) {
    FieldText f;
    f.integer(row_id).text(r.plan_name).text(r.plan_path).text(r.plan_sha256).text(r.started_at).text(r.ended_at);
    f.real(r.duration_s).integer(r.finished).integer(r.interrupted).integer(r.stop_signal).text(r.outcome);
    f.integer(r.total).integer(r.passed).integer(r.failed).integer(r.errors).integer(r.not_run);
    f.integer(r.interrupted_items).text(r.serial).text(r.station).text(r.line).text(r.operator_name);
    f.text(r.hostname).text(r.kivhost_version).text(r.module_path).integer(r.module_size).text(r.module_sha256);
    f.text(r.descriptor_name).integer(r.descriptor_version).text(r.device_name).text(r.device_sha256).integer(r.seed);
    f.integer(static_cast<long long>(r.items.size()));
    for (const StoredItem &i : r.items) {
        f.integer(i.position).text(i.name).text(i.subcmd).text(i.params).text(i.verdict).integer(i.status);
        f.real(i.duration_s).text(i.message).text(i.expect).real(i.timeout_s);
        f.integer(static_cast<long long>(i.measurements.size()));
        for (const StoredMeasurement &m : i.measurements) {
            f.integer(m.attempt).text(m.name).real(m.value).text(m.value_text).real(m.low).real(m.high);
            f.integer(m.low_missing).integer(m.high_missing).text(m.unit).integer(m.inside);
        }
        if (!i.stream) {
            f.out += "-";
            continue;
        }
        const StoredStream &st = *i.stream;
        f.integer(st.readings).real(st.duration_s).real(st.rate_hz).real(st.max_gap_ms).integer(st.non_finite);
        f.integer(st.stuck).text(st.axes);
    }
    return name_uuid(kMigratedRunNamespace, f.out);
}

StoredRun stored_run(const PlanRun &run) {
    const RunIdentity &id = run.identity;
    StoredRun s;
    // Without a run id each call makes a new one, so converting such a run twice gives two ids.
    s.uuid = id.run_uuid.empty() ? random_uuid() : id.run_uuid;
    // Outcomes cover every plan item, also those that get no row below, so total can exceed the
    // number of stored items.
    std::vector<Outcome> all = outcomes(run);
    auto count = [&](Outcome o) { return static_cast<long long>(std::count(all.begin(), all.end(), o)); };
    s.plan_name = run.plan_name;
    s.plan_path = run.plan_file;
    s.plan_sha256 = id.plan.facts ? id.plan.facts->sha256 : "";
    s.started_at = db_time(id.started);
    s.ended_at = db_time(id.ended);
    s.duration_s = std::isfinite(run.duration) ? run.duration : 0;
    s.finished = run.finished;
    s.interrupted = run.interrupted();
    s.stop_signal = run.stop_signal;
    s.outcome = run_outcome(run);
    s.total = static_cast<long long>(all.size());
    s.passed = count(Outcome::Pass);
    s.failed = count(Outcome::Fail);
    s.errors = count(Outcome::Error);
    s.not_run = count(Outcome::NotRun);
    s.interrupted_items = count(Outcome::Interrupted);
    s.serial = id.serial;
    s.station = id.station;
    s.line = id.line;
    s.operator_name = id.operator_name;
    s.hostname = id.host_name;
    s.kivhost_version = id.kivhost_version;
    s.module_path = id.module.path;
    if (id.module.facts) {
        s.module_size = static_cast<long long>(id.module.facts->size);
        s.module_sha256 = id.module.facts->sha256;
    }
    s.descriptor_name = id.descriptor_name;
    s.descriptor_version = id.descriptor_version;
    s.device_name = id.device_name;
    s.device_sha256 = id.device_sha256;
    // The column is signed: a seed of 2^63 or more is kept as a negative number, the largest one
    // as -1, and casting back to uint64_t restores it.
    if (id.seed) s.seed = static_cast<long long>(*id.seed);

    for (size_t i = 0; i < run.items.size(); ++i) {
        const ItemRun &r = run.items[i];
        const TestItem &item = r.item;
        // Items skipped here keep their place in the numbering: position is the index in the plan,
        // so stored positions can have gaps.
        if (!r.ran() || r.interrupted) continue;
        StoredItem si;
        nlohmann::json params = nlohmann::json::object();
        for (const auto &[key, value] : item.params) params[key] = value;
        if (item.is_step()) params["step"] = item.step;  // what the operator was asked to do
        si.position = static_cast<long long>(i);
        si.name = item.name;
        si.subcmd = item.subcmd;
        // Compact, with UTF-8 kept as it is; bytes that are not valid UTF-8 are replaced, where
        // the default handler would throw.
        si.params = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        si.verdict = verdict_text(r);
        // An item that gave no answer has no status to keep, and its initial 0 would read as
        // success.
        if (r.state == ItemState::Answered) si.status = r.status;
        si.duration_s = std::isfinite(r.duration) ? r.duration : 0;
        si.message = r.passed() ? marginal_message(r) : failure_message(r);  // a pass near a limit says so
        if (item.is_step() && r.passed()) si.message = r.last_result;     // "taken: Enter"
        si.expect = item.expect_fail ? "fail" : "pass";
        si.timeout_s = finite(item.is_step() ? item.step_timeout : std::optional<double>(item.timeout));
        if (r.board) {
            // Values of an attempt carry its number; the reported ones follow without a number, as
            // a stream's judged values do.
            for (const BoardAttempt &a : r.board->attempts)
                for (const Measurement &m : a.measurements) si.measurements.push_back(stored(a.number, m));
            for (const Measurement &m : r.board->reported) si.measurements.push_back(stored(std::nullopt, m));
        }
        if (r.judgement)
            for (const Measurement &m : r.judgement->measurements) si.measurements.push_back(stored(std::nullopt, m));
        if (r.stream) {
            const StreamSummary &st = *r.stream;
            nlohmann::json axes = nlohmann::json::object();
            for (const AxisFigures &a : st.axes)
                axes[a.name] = {{"mean", finite_or_null(a.mean)},
                                {"sd", finite_or_null(a.sd)},
                                {"min", finite_or_null(a.min)},
                                {"max", finite_or_null(a.max)}};
            StoredStream ss;
            ss.readings = static_cast<long long>(st.readings);
            ss.duration_s = finite(st.seconds);
            ss.rate_hz = finite(st.rate_hz);
            ss.max_gap_ms = finite(st.largest_gap_ms);
            ss.non_finite = static_cast<long long>(st.nonfinite);
            ss.stuck = st.stuck;
            ss.axes = axes.dump();
            si.stream = ss;
        }
        s.items.push_back(std::move(si));
    }
    return s;
}

}  // namespace kivhost
