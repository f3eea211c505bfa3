// The JSON report through nlohmann-json, both ways.
#include "report/json_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "report/measurement_forms.h"

namespace kivhost {

namespace {

using nlohmann::json;

// nlohmann-json prints NaN and infinity as null as well, so such a figure reads back as unset, or
// as the default its reader gives it.
json optional_number(const std::optional<double> &value) {
    return value ? json(*value) : json(nullptr);
}

// Skip::No leaves the switch and gives null, which Reader::item() reads as not skipped. Two
// reasons share each text here, so the text alone does not bring the exact Skip back; skipped_by()
// supplies the rest.
json skip_name(Skip skip) {
    switch (skip) {
        case Skip::No: break;
        case Skip::Deselected:
        case Skip::DeselectedByNumber: return "deselected";
        case Skip::AfterFailure:
        case Skip::AfterMaxFail: return "after failure";
    }
    return nullptr;
}

// Which option left the item out, beside "skipped" (added later: a reader that knows only
// "skipped" reads -x and --maxfail alike, -k and --item alike).
json skipped_by(Skip skip) {
    // Reader::item() compares only with "--item" and "--maxfail"; a change to either text must be
    // made there too, or the skip reads back as the other one of its pair.
    switch (skip) {
        case Skip::No: break;
        case Skip::Deselected: return "-k";
        case Skip::DeselectedByNumber: return "--item";
        case Skip::AfterFailure: return "-x";
        case Skip::AfterMaxFail: return "--maxfail";
    }
    return nullptr;
}

// Reader::log_entry() reads these same keys. A key renamed here alone would read back as 0 or
// empty without an error, since missing fields take their defaults.
json log_json(const LogEntry &l) {
    return {{"t", l.t}, {"level", l.level}, {"file", l.file}, {"line", l.line}, {"step", l.step}, {"text", l.text}};
}

// Of an axis only the name, mean and sd are written. The figures that follow them in AxisFigures
// do not reach the report, and Reader::stream() fills them with NaN.
json stream_json(const StreamSummary &s) {
    json axes = json::array();
    for (const AxisFigures &a : s.axes) axes.push_back({{"axis", a.name}, {"mean", a.mean}, {"sd", a.sd}});
    return {{"sensor", s.sensor},
            {"readings", s.readings},
            {"unreadable_results", s.unreadable},
            {"nonfinite_readings", s.nonfinite},
            {"seconds", s.seconds},
            {"rate_hz", optional_number(s.rate_hz)},
            {"requested_hz", optional_number(s.requested_hz)},
            {"delay_ms", s.delay_ms},
            {"largest_gap_ms", optional_number(s.largest_gap_ms)},
            {"axes", axes},
            {"stuck", s.stuck}};
}

// Reader::item() matches these texts exactly and refuses a state it does not know, so a new state
// needs its text there as well. The empty text after the switch is reached only by a value outside
// the enum.
const char *state_name(ItemState state) {
    switch (state) {
        case ItemState::NotRun: return "not run";
        case ItemState::Running: return "running";
        case ItemState::Answered: return "answered";
        case ItemState::NoAnswer: return "no answer";
    }
    return "";
}

json item_json(size_t index, const ItemRun &r) {
    const TestItem &item = r.item;
    json params = json::object();
    // A JSON object holds each key once and nlohmann-json sorts the keys: of two params with the
    // same name the last one stays, and the plan's order is lost when the report is read back.
    for (const auto &[key, value] : item.params) params[key] = value;
    json results = json::array();
    for (const ResultEntry &t : r.results)
        results.push_back({{"t", t.t},
                           {"module", t.module},
                           {"subcmd", t.subcmd},
                           {"text", t.text},
                           {"length", t.length},
                           {"type", t.type}});
    json log = json::array();
    for (const LogEntry &l : r.log) log.push_back(log_json(l));
    // Before format 2 a stream's failed rules were its note; readers of the note still find them.
    std::string note = r.judgement && !r.judgement->passed() ? r.judgement->failure_text() : r.note;
    // "index" counts from 1. It, "outcome", "message", "passed", "marginal" and the "_omitted"
    // counts are derived for other readers; Reader::item() does not read them. Omitted is the
    // total less what is kept: a total of 10 with 4 entries kept gives 6. The min() stops the
    // unsigned difference from wrapping when the list is longer than the total: 0 with 4 kept
    // gives 0, not a huge number.
    json entry = {{"index", index + 1},
                  {"name", item.name},
                  {"subcmd", item.subcmd},
                  {"params", params},
                  {"expect", item.expect_fail ? "fail" : "pass"},
                  {"timeout", item.timeout},
                  {"state", state_name(r.state)},
                  {"status", r.state == ItemState::Answered ? json(r.status) : json(nullptr)},
                  {"outcome", verdict_text(r)},
                  {"message", item_message(r)},
                  {"passed", r.passed()},
                  {"marginal", r.marginal()},
                  {"interrupted", r.interrupted},
                  {"skipped", skip_name(r.skipped)},
                  {"skipped_by", skipped_by(r.skipped)},
                  {"note", note},
                  {"start", r.start},
                  {"duration", r.duration},
                  {"results", results},
                  {"results_total", r.results_total},
                  {"results_omitted", r.results_total - std::min<uint64_t>(r.results_total, r.results.size())},
                  {"log", log},
                  {"log_total", r.log_total},
                  {"log_omitted", r.log_total - std::min<uint64_t>(r.log_total, r.log.size())}};
    // Left out when unset, where other fields write null; Reader::field() treats both the same.
    if (item.seconds) entry["seconds"] = *item.seconds;
    // These keys appear for steps only. On reading, the "step" text is restored first and then
    // decides whether "step_timeout" and "taken" are looked at.
    if (item.is_step()) {
        entry["step"] = item.step;
        entry["step_timeout"] = item.step_timeout ? json(*item.step_timeout) : json(nullptr);
        entry["taken"] = r.last_result;  // "taken: Enter", "taken: at once (--yes)"; empty when not
    }
    // The key's absence is what tells the reader that nothing was recorded; an object with an
    // empty path would read back as a recording.
    if (r.recorded)
        entry["record"] = {{"path", r.recorded->path},
                           {"written", r.recorded->written},
                           {"lost", r.recorded->lost},
                           {"error", r.recorded->error}};
    if (r.stream) entry["stream"] = stream_json(*r.stream);
    if (r.board) entry["measurements"] = board_json(*r.board);
    // Both forms use the key "measurements", so a judgement replaces the board's form written just
    // above. The reader tells them apart by the keys inside: "stream" or "failures" here,
    // "reported" or "attempts" for a board.
    if (r.judgement) {
        json failures = json::array();
        for (const StreamFailure &f : r.judgement->failures)
            failures.push_back({{"rule", stream_rule_name(f.rule)}, {"text", f.text}});
        entry["measurements"] = {{"stream", measurements_json(r.judgement->measurements)}, {"failures", failures}};
    }
    return entry;
}

// Reading back. The report is outside input: each field is read with its type checked, and a
// field of the wrong type makes the file bad input. A field that is missing or null reads as
// its default, so that a report of an older kivhost reads too.
class Reader {
  public:
    // The source is used only to name the report in error messages; nothing is opened by it.
    explicit Reader(std::string source) : source_(std::move(source)) {}

    // Being noreturn, it lets callers go on without a branch for the bad case, and lets whole()
    // end in it without returning a value.
    [[noreturn]] void fail(const std::string &what) const {
        throw InputError("cannot read report '" + source_ + "': " + what);
    }

    // The pointer points into `j`, so it holds only while that JSON value lives unchanged. Missing
    // and null both give nullptr, while a `j` that is no object is an error. `where` is the path
    // shown in messages, such as "items[2].results[0]".
    const json *field(const json &j, const char *key, const std::string &where) const {
        if (!j.is_object()) fail(where + " is not an object");
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? nullptr : &*it;
    }
    std::string text(const json &j, const char *key, const std::string &where) const {
        const json *f = field(j, key, where);
        if (!f) return "";
        if (!f->is_string()) fail(where + "." + key + " is not text");
        return f->get<std::string>();
    }
    // Whole numbers are accepted too and converted to double, which is exact only up to 2^53.
    // Counts and seeds therefore go through whole().
    std::optional<double> number(const json &j, const char *key, const std::string &where) const {
        const json *f = field(j, key, where);
        if (!f) return std::nullopt;
        if (!f->is_number()) fail(where + "." + key + " is not a number");
        return f->get<double>();
    }
    // A number that JSON could not hold (NaN, infinity) is null with its text beside it.
    std::optional<double> value(const json &j, const char *key, const std::string &where) const {
        // The number wins when there is one. With "low" null and "low_text" "-inf" the result is
        // minus infinity; with no text, or one other than these three, the value is simply unset,
        // not an error.
        if (auto v = number(j, key, where)) return v;
        std::string t = text(j, (std::string(key) + "_text").c_str(), where);
        if (t == "nan") return std::nan("");
        if (t == "inf") return HUGE_VAL;
        if (t == "-inf") return -HUGE_VAL;
        return std::nullopt;
    }
    // A whole number that fits `Int`, read exactly: 2^64 - 1 stays itself, 2^64 is no uint64_t.
    template <typename Int>
    Int whole(const json &j, const char *key, const std::string &where) const {
        using Limits = std::numeric_limits<Int>;
        // A missing field gives 0, so a caller that must tell 0 from absent has to check for the
        // field itself, as identity() does for the seed.
        const json *f = field(j, key, where);
        if (!f) return 0;
        if (!f->is_number()) fail(where + "." + key + " is not a number");
        // This test must come first, because is_number_integer() is true for unsigned numbers as
        // well. The parser stores non-negative whole numbers as unsigned, so 2147483647 fits an
        // int here, while 2147483648 drops through to fail() below.
        if (f->is_number_unsigned()) {
            auto u = f->get<uint64_t>();
            if (u <= static_cast<uint64_t>(Limits::max())) return static_cast<Int>(u);
        } else if (f->is_number_integer()) {
            // Negative numbers arrive here. For an unsigned Int, -1 meets neither condition and is
            // refused; a plain cast would have made it the largest value.
            auto i = f->get<int64_t>();
            if (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(Limits::max())) return static_cast<Int>(i);
            if constexpr (Limits::is_signed)
                if (i < 0 && i >= static_cast<int64_t>(Limits::lowest())) return static_cast<Int>(i);
        } else {
            // 2^digits is the first double past the range (the largest 64-bit value rounds to it).
            double v = f->get<double>();
            // Numbers written with a point or exponent: 12.0 and 1e3 are taken, 1.5 is refused by
            // the floor test. For int, digits is 31, so the value must be below 2147483648. The
            // range is tested before the cast, as casting a double outside the range is undefined.
            if (v >= static_cast<double>(Limits::lowest()) && v < std::ldexp(1.0, Limits::digits) && v == std::floor(v))
                return static_cast<Int>(v);
        }
        // Reached from each branch whose number did not fit.
        fail(where + "." + key + " is not a whole number in range");
    }
    bool flag(const json &j, const char *key, const std::string &where) const {
        const json *f = field(j, key, where);
        if (!f) return false;
        if (!f->is_boolean()) fail(where + "." + key + " is not true or false");
        return f->get<bool>();
    }
    const json &object(const json &j, const char *key, const std::string &where) const {
        static const json empty = json::object();
        const json *f = field(j, key, where);
        if (!f) return empty;
        if (!f->is_object()) fail(where + "." + key + " is not an object");
        return *f;
    }
    const json &array(const json &j, const char *key, const std::string &where) const {
        // Static for the same reason as in object(). A missing list is thus an empty one, and
        // callers can loop over it without a check.
        static const json empty = json::array();
        const json *f = field(j, key, where);
        if (!f) return empty;
        if (!f->is_array()) fail(where + "." + key + " is not a list");
        return *f;
    }

    // The value and both limits go through value(), since each may be NaN or infinite. A limit
    // that is absent stays unset and does not become 0.
    Measurement measurement(const json &j, const std::string &where) const {
        Measurement m;
        m.name = text(j, "name", where);
        m.value = value(j, "value", where);
        m.low = value(j, "low", where);
        m.high = value(j, "high", where);
        m.low_missing = flag(j, "low_missing", where);
        m.high_missing = flag(j, "high_missing", where);
        m.unit = text(j, "unit", where);
        m.inside = flag(j, "inside", where);
        m.marginal = flag(j, "marginal", where);
        return m;
    }
    // The position is added to `where`, so that an error names the exact entry, as in
    // "items[2].measurements.reported[0]".
    std::vector<Measurement> measurements(const json &j, const char *key, const std::string &where) const {
        std::vector<Measurement> out;
        const json &a = array(j, key, where);
        for (size_t i = 0; i < a.size(); ++i)
            out.push_back(measurement(a[i], where + "." + key + "[" + std::to_string(i) + "]"));
        return out;
    }

    // The values are given by position, so their order must follow the members of LogEntry. A swap
    // of two texts would still compile.
    LogEntry log_entry(const json &j, const std::string &where) const {
        return {number(j, "t", where).value_or(0), whole<int>(j, "level", where), text(j, "file", where),
                whole<unsigned long>(j, "line", where),       text(j, "step", where),        text(j, "text", where)};
    }
    std::vector<LogEntry> log(const json &j, const char *key, const std::string &where) const {
        std::vector<LogEntry> out;
        const json &a = array(j, key, where);
        for (size_t i = 0; i < a.size(); ++i) out.push_back(log_entry(a[i], where + "." + key + "[" + std::to_string(i) + "]"));
        return out;
    }

    // Counts and seconds that are missing become 0, while the rates and the largest gap stay
    // unset, so "not known" is not confused with a rate of 0.
    StreamSummary stream(const json &j, const std::string &where) const {
        StreamSummary s;
        s.sensor = text(j, "sensor", where);
        s.readings = whole<uint64_t>(j, "readings", where);
        s.unreadable = whole<uint64_t>(j, "unreadable_results", where);
        s.nonfinite = whole<uint64_t>(j, "nonfinite_readings", where);
        s.seconds = number(j, "seconds", where).value_or(0);
        s.rate_hz = number(j, "rate_hz", where);
        s.requested_hz = number(j, "requested_hz", where);
        s.delay_ms = whole<int>(j, "delay_ms", where);
        s.largest_gap_ms = number(j, "largest_gap_ms", where);
        const json &axes = array(j, "axes", where);
        for (size_t i = 0; i < axes.size(); ++i) {
            std::string at = where + ".axes[" + std::to_string(i) + "]";
            // NaN marks a figure the report does not give; 0 would look like a measured mean or
            // sd. It also restores a NaN that was written as null. The last two figures are never
            // in the report, so they are NaN here in any case.
            double none = std::nan("");
            s.axes.push_back({text(axes[i], "axis", at), number(axes[i], "mean", at).value_or(none),
                              number(axes[i], "sd", at).value_or(none), none, none});
        }
        s.stuck = flag(j, "stuck", where);
        return s;
    }

    // Format 1 wrote a stream's failures as their texts only; their rules follow from the texts.
    StreamFailure failure(const json &j, const std::string &where) const {
        // The form of the entry decides, not the report's format number: a bare text is the old
        // form, an object the new one.
        if (j.is_string()) {
            std::string t = j.get<std::string>();
            StreamRule rule = stream_rule_of_text(t);
            return {rule, t};
        }
        std::string name = text(j, "rule", where);
        // An unknown rule is refused, since there is no rule to store in its place.
        auto rule = stream_rule_named(name);
        if (!rule) fail(where + ".rule '" + name + "' is no stream rule");
        return {*rule, text(j, "text", where)};
    }

    ItemRun item(const json &j, const std::string &where) const {
        ItemRun r;
        // A reference into the result: what is set on `item` below is set on `r`.
        TestItem &item = r.item;
        item.name = text(j, "name", where);
        item.subcmd = text(j, "subcmd", where);
        // items() keeps only a reference to its object. object() returns one that outlives the
        // loop, either inside `j` or the static empty one.
        for (const auto &[key, value] : object(j, "params", where).items()) {
            if (!value.is_string()) fail(where + ".params." + key + " is not text");
            item.params.emplace_back(key, value.get<std::string>());
        }
        // Only the exact text "fail" expects a failure; a missing field or another text reads as
        // an expected pass.
        item.expect_fail = text(j, "expect", where) == "fail";
        // A report without a timeout keeps the one a new TestItem starts with.
        item.timeout = number(j, "timeout", where).value_or(item.timeout);
        item.seconds = number(j, "seconds", where);
        std::string state = text(j, "state", where);
        // "not run" and a missing state both leave the state a new ItemRun starts with. An unknown
        // text is an error, because the outcome would otherwise rest on a wrong state.
        if (state == "running") r.state = ItemState::Running;
        else if (state == "answered") r.state = ItemState::Answered;
        else if (state == "no answer") r.state = ItemState::NoAnswer;
        else if (!state.empty() && state != "not run") fail(where + ".state '" + state + "' is no item state");
        // Written as null unless the item answered, so it then reads as 0; the state has to be
        // looked at before the status means anything.
        r.status = whole<int>(j, "status", where);
        r.interrupted = flag(j, "interrupted", where);
        std::string skipped = text(j, "skipped", where);
        std::string by = text(j, "skipped_by", where);
        // Without "skipped_by", as in older reports, "deselected" becomes Deselected and "after
        // failure" becomes AfterFailure. Unlike the state, an unknown "skipped" text raises no
        // error and leaves the item as not skipped.
        if (skipped == "deselected") r.skipped = by == "--item" ? Skip::DeselectedByNumber : Skip::Deselected;
        else if (skipped == "after failure") r.skipped = by == "--maxfail" ? Skip::AfterMaxFail : Skip::AfterFailure;
        r.note = text(j, "note", where);
        r.start = number(j, "start", where).value_or(0);
        r.duration = number(j, "duration", where).value_or(0);
        const json &results = array(j, "results", where);
        for (size_t i = 0; i < results.size(); ++i) {
            std::string at = where + ".results[" + std::to_string(i) + "]";
            r.results.push_back({number(results[i], "t", at).value_or(0), text(results[i], "module", at),
                                 text(results[i], "subcmd", at), text(results[i], "text", at),
                                 whole<int>(results[i], "length", at), whole<int>(results[i], "type", at)});
        }
        // Taken from the report, not counted from the list, because the list may hold fewer
        // entries than there were. The same goes for log_total.
        r.results_total = whole<uint64_t>(j, "results_total", where);
        r.log = log(j, "log", where);
        r.log_total = whole<uint64_t>(j, "log_total", where);
        // The report has no field of its own for this on ordinary items, so it is rebuilt from the
        // last result kept. For a step, "taken" replaces it below, so this has to come first.
        if (!r.results.empty()) r.last_result = r.results.back().text;
        item.step = text(j, "step", where);
        if (item.is_step()) {
            item.step_timeout = number(j, "step_timeout", where);
            r.last_result = text(j, "taken", where);
        }
        // Once the key is there and not null, it must be an object, or text() fails. Fields
        // missing inside it read as empty or 0.
        if (const json *rec = field(j, "record", where))
            r.recorded = RecordOutcome{text(*rec, "path", where + ".record"),
                                       whole<uint64_t>(*rec, "written", where + ".record"),
                                       whole<uint64_t>(*rec, "lost", where + ".record"),
                                       text(*rec, "error", where + ".record")};
        if (const json *s = field(j, "stream", where)) r.stream = stream(*s, where + ".stream");
        const json &ms = object(j, "measurements", where);
        std::string at = where + ".measurements";
        // The keys decide which form this is, as both stand under the same name. With none of the
        // four present, neither the judgement nor the board is set.
        if (ms.contains("stream") || ms.contains("failures")) {
            StreamJudgement judgement;
            judgement.measurements = measurements(ms, "stream", at);
            const json &failures = array(ms, "failures", at);
            for (size_t i = 0; i < failures.size(); ++i)
                judgement.failures.push_back(failure(failures[i], at + ".failures[" + std::to_string(i) + "]"));
            // The note of format 1 was these failures joined; the judgement holds them now.
            if (!judgement.passed() && r.note == judgement.failure_text()) r.note.clear();
            r.judgement = std::move(judgement);
        } else if (ms.contains("reported") || ms.contains("attempts")) {
            BoardMeasurements board;
            board.sensor = text(ms, "sensor", at);
            const json &attempts = array(ms, "attempts", at);
            for (size_t i = 0; i < attempts.size(); ++i) {
                std::string a = at + ".attempts[" + std::to_string(i) + "]";
                board.attempts.push_back({whole<int>(attempts[i], "attempt", a), flag(attempts[i], "passed", a),
                                          measurements(attempts[i], "measurements", a)});
            }
            board.reported = measurements(ms, "reported", at);
            r.board = std::move(board);
        }
        return r;
    }

    RunIdentity identity(const json &j) const {
        // A report without an identity passes an empty object here, so each text stays empty and
        // the optional facts and seed stay unset, without an error.
        const std::string where = "identity";
        RunIdentity id;
        id.run_uuid = text(j, "run_uuid", where);
        id.kivhost_version = text(j, "kivhost_version", where);
        id.host_name = text(j, "hostname", where);
        id.serial = text(j, "serial", where);
        id.station = text(j, "station", where);
        id.line = text(j, "line", where);
        id.operator_name = text(j, "operator", where);
        // The size and hash belong together as the file's facts: without a hash the facts stay
        // unset, even if a size is given, so no caller sees a size of 0 for a file that was not
        // measured.
        auto file = [&](const json &f, const std::string &at) {
            FileIdentity out;
            out.path = text(f, "path", at);
            std::string sha = text(f, "sha256", at);
            if (!sha.empty()) out.facts = FileFacts{whole<uint64_t>(f, "size", at), sha};
            out.error = text(f, "error", at);
            return out;
        };
        id.module = file(object(j, "module", where), where + ".module");
        const json &descriptor = object(j, "descriptor", where);
        id.descriptor_version = whole<int32_t>(descriptor, "version", where + ".descriptor");
        id.descriptor_name = text(descriptor, "name", where + ".descriptor");
        id.descriptor_author = text(descriptor, "author", where + ".descriptor");
        // An entry that is no text, such as null, keeps its place in the list as "(null)"; here a
        // wrong type is not an error.
        for (const json &c : array(descriptor, "extra_commands", where + ".descriptor"))
            id.extra_commands.push_back(c.is_string() ? c.get<std::string>() : std::string("(null)"));
        const json &device = object(j, "device", where);
        id.device_name = text(device, "name", where + ".device");
        id.device_sha256 = text(device, "sha256", where + ".device");
        id.plan = file(object(j, "plan", where), where + ".plan");
        // whole() gives 0 for a missing field, so presence is checked first and a seed of 0 stays
        // distinct from none. The seed is then read again as an integer: as a double,
        // 9007199254740993 would become 9007199254740992.
        if (number(j, "seed", where)) id.seed = whole<uint64_t>(j, "seed", where);
        // A time that is missing or cannot be parsed leaves the default in place; the report is
        // still accepted.
        if (auto t = parse_utc_iso8601(text(j, "started_at", where))) id.started = *t;
        if (auto t = parse_utc_iso8601(text(j, "ended_at", where))) id.ended = *t;
        return id;
    }

  private:
    std::string source_;
};

}  // namespace

std::string json_report(const PlanRun &run) {
    json items = json::array();
    for (size_t i = 0; i < run.items.size(); ++i) items.push_back(item_json(i, run.items[i]));
    json session_log = json::array();
    for (const LogEntry &l : run.outside_log) session_log.push_back(log_json(l));
    const RunIdentity &id = run.identity;
    // "repeat" and "signal" are null when they are 0, and read_json_report() turns null back into
    // 0. "interrupted", "passed", "outcome", "summary" and the item counts are derived from the
    // run and not read back. The descriptor's name, author and version stand here for other
    // readers; read_json_report() takes them from "identity".
    json report = {{"format", kJsonReportFormat},
                   {"plan", {{"name", run.plan_name}, {"file", run.plan_file}}},
                   {"module",
                    {{"file", run.module_path},
                     {"name", id.descriptor_name},
                     {"author", id.descriptor_author},
                     {"version", id.descriptor_version}}},
                   {"device", run.device},
                   {"calibration", run.calibration},
                   {"started_at", run.started_at},
                   {"duration", run.duration},
                   {"finished", run.finished},
                   {"interrupted", run.interrupted()},
                   {"signal", run.stop_signal ? json(signal_name(run.stop_signal)) : json(nullptr)},
                   {"passed", run.passed()},
                   {"outcome", outcome_text(run_verdict(run))},
                   {"repeat", run.repeat ? json(run.repeat) : json(nullptr)},
                   {"items_passed", run.passed_count()},
                   {"items_total", run.items.size()},
                   {"summary", summary_line(run)},
                   {"identity", identity_json(run.identity)},
                   {"items", items},
                   {"session_log", session_log}};
    // Module texts are bytes, not necessarily UTF-8; keep the report writable whatever they hold.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

PlanRun read_json_report(const std::string &text, const std::string &source) {
    // A report nests a few levels deep; deeper is no report, and would cost memory per level.
    constexpr int kMaxDepth = 64;
    // Set by the callback at the first value below the limit, for instance at depth 65. From then
    // on the callback returns false for everything, so the parser stores nothing more. The last
    // argument of parse() turns exceptions off: bad JSON gives a discarded value.
    bool too_deep = false;
    json report = json::parse(
        text,
        [&](int depth, json::parse_event_t, json &) {
            if (depth > kMaxDepth) too_deep = true;
            return !too_deep;
        },
        false);
    Reader in(source);
    // Tested before is_discarded(), because refusing values in the callback can leave a discarded
    // report too, and the message would then wrongly say "not JSON".
    if (too_deep)
        in.fail("nested more than " + std::to_string(kMaxDepth) + " levels deep, not a kivhost plan report");
    if (report.is_discarded()) in.fail("not JSON");
    // The order matters: on a report that is not const, operator[] adds a missing key and throws
    // on a value that is no object, so contains() and is_object() come before it.
    if (!report.is_object() || !report.contains("items") || !report["items"].is_array() ||
        !report.contains("plan") || !report["plan"].is_object())
        in.fail("not a kivhost plan report (no plan and items)");
    // A missing format reads as 0 and passes as an older report. A newer one is refused before its
    // fields are read, as they may mean something else there.
    int format = in.whole<int>(report, "format", "report");
    if (format > kJsonReportFormat)
        in.fail("format " + std::to_string(format) + " is newer than this kivhost reads (" +
                std::to_string(kJsonReportFormat) + "); use a newer kivhost");
    const json &items = report["items"];
    for (const json &item : items)
        if (!item.is_object()) in.fail("an item is not an object");

    // Only what was recorded is filled in. Outcome, counts and summary are worked out again from
    // the run when asked for, so the texts the report holds for them have no effect.
    PlanRun run;
    run.plan_name = in.text(report["plan"], "name", "plan");
    run.plan_file = in.text(report["plan"], "file", "plan");
    run.module_path = in.text(in.object(report, "module", "report"), "file", "module");
    run.device = in.text(report, "device", "report");
    run.calibration = in.text(report, "calibration", "report");
    run.started_at = in.text(report, "started_at", "report");
    run.duration = in.number(report, "duration", "report").value_or(0);
    run.finished = in.flag(report, "finished", "report");
    run.repeat = in.whole<int>(report, "repeat", "report");
    std::string signal = in.text(report, "signal", "report");
    // A null signal reads as an empty text and means the run was not stopped by one. For a text
    // that is not empty, 0 means signal_named() does not know it, and the report is refused.
    run.stop_signal = signal.empty() ? 0 : signal_named(signal);
    if (!signal.empty() && run.stop_signal == 0) in.fail("signal '" + signal + "' is no signal");
    run.identity = in.identity(in.object(report, "identity", "report"));
    // The place in the list is what counts; the "index" field is not read. Error messages count
    // from 0, so the item with "index" 3 is called items[2].
    for (size_t i = 0; i < items.size(); ++i) run.items.push_back(in.item(items[i], "items[" + std::to_string(i) + "]"));
    run.outside_log = in.log(report, "session_log", "report");
    return run;
}

}  // namespace kivhost
