// A plan run turned into the rows the results database keeps.
#include "record/stored_run.h"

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

std::string value_text(double v) {
    if (std::isnan(v)) return "nan";
    return v > 0 ? "inf" : "-inf";
}

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

std::optional<double> finite(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

const char *run_outcome(const PlanRun &run) {
    if (run.interrupted()) return "INTERRUPTED";
    return run.finished && run.all_passed() ? "PASS" : "FAIL";
}

StoredMeasurement stored(std::optional<long long> attempt, const Measurement &m) {
    StoredMeasurement s;
    s.attempt = attempt;
    s.name = m.name;
    s.value = finite(m.value);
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
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random bytes for a run id");
        }
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

StoredRun stored_run(const PlanRun &run) {
    const RunIdentity &id = run.identity;
    StoredRun s;
    s.uuid = id.run_uuid.empty() ? random_uuid() : id.run_uuid;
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
    if (id.seed) s.seed = static_cast<long long>(*id.seed);

    for (size_t i = 0; i < run.items.size(); ++i) {
        const ItemRun &r = run.items[i];
        const TestItem &item = r.item;
        if (!r.ran() || r.interrupted) continue;
        StoredItem si;
        nlohmann::json params = nlohmann::json::object();
        for (const auto &[key, value] : item.params) params[key] = value;
        si.position = static_cast<long long>(i);
        si.name = item.name;
        si.subcmd = item.subcmd;
        si.params = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        si.verdict = verdict_text(r);
        if (r.state == ItemState::Answered) si.status = r.status;
        si.duration_s = std::isfinite(r.duration) ? r.duration : 0;
        si.message = r.passed() ? marginal_message(r) : failure_message(r);  // a pass near a limit says so
        si.expect = item.expect_fail ? "fail" : "pass";
        si.timeout_s = finite(item.timeout);
        if (r.board) {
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
