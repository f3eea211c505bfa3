// The verdicts and messages of a run, derived from what it recorded.
#include "record/run_model.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "common/number_forms.h"

namespace kivhost {

namespace {

// Turns what was recorded of each item into verdicts, counts and one-line messages.
// ItemRun::outcome gathers the facts and classify decides; passed(), the counts, run_verdict and
// the messages build on that outcome, so they agree about an item. Nothing is cached: a call reads
// the record as it stands, and its answer may change while the run goes on. The message functions
// test an item's state in a fixed order, and the first case that fits gives the text.
std::string without_trailing_space(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

// Status 0 is necessary but not enough: where there is a judgement it decides, and a stream
// without one needs at least one reading. An item with neither passes on its status.
bool ItemRun::module_ok() const {
    if (state != ItemState::Answered || status != 0) return false;
    if (judgement) return judgement->passed();
    return !stream || stream->readings > 0;
}

Outcome ItemRun::outcome() const {
    OutcomeFacts f;
    f.ran = ran();
    f.interrupted = interrupted;
    f.answered = state == ItemState::Answered;
    f.host_failed = recorded && !recorded->error.empty();
    f.module_ok = module_ok();
    f.expect_fail = item.expect_fail;
    return classify(f);
}

// A board's reported values win over a stream's judgement when an item has both. The pointer
// reaches into the item, so it is valid only while the item lives unchanged.
const std::vector<Measurement> *judged_measurements(const ItemRun &r) {
    if (r.board) return &r.board->reported;
    if (r.judgement) return &r.judgement->measurements;
    return nullptr;
}

bool ItemRun::marginal() const {
    const std::vector<Measurement> *ms = judged_measurements(*this);
    return passed() && ms && std::any_of(ms->begin(), ms->end(), [](const Measurement &m) { return m.marginal; });
}

std::string marginal_message(const ItemRun &r) {
    if (!r.marginal()) return "";
    std::string text;
    for (const Measurement &m : *judged_measurements(r)) {
        if (!m.marginal) continue;
        // The distance to the nearer limit as a share of the window: 9.80454 in [9.6, 13.6] gives
        // 0.20454 / 4, printed as 5.1 %. Value and both limits are read unchecked, so marginal may
        // be set only where all three exist.
        double margin = std::min(*m.value - *m.low, *m.high - *m.value) / (*m.high - *m.low);
        text += (text.empty() ? "marginal: " : "; ") + m.name + " = " + value_text(*m.value) + " in [" +
                value_text(*m.low) + ", " + value_text(*m.high) + "]" + (m.unit.empty() ? "" : " " + m.unit) +
                formatted(", %.1f %% of the window from a limit", 100 * margin);
    }
    return text;
}

size_t PlanRun::passed_count() const {
    size_t n = 0;
    for (const ItemRun &r : items) n += r.passed();
    return n;
}

size_t PlanRun::selected_count() const {
    size_t n = 0;
    // Items left out by -x or --maxfail still count as selected, so they count against the run in
    // all_passed().
    for (const ItemRun &r : items) n += !deselected(r.skipped);
    return n;
}

Outcome run_verdict(const PlanRun &run) {
    if (run.interrupted()) return Outcome::Interrupted;
    if (run.passed()) return Outcome::Pass;
    // A run that neither finished nor was interrupted is an Error even if no item errored.
    bool error = !run.finished;
    for (const ItemRun &r : run.items) error = error || r.outcome() == Outcome::Error;
    return error ? Outcome::Error : Outcome::Fail;
}

std::string skip_text(Skip skip) {
    switch (skip) {
        case Skip::No: break;
        case Skip::Deselected: return "deselected (-k)";
        case Skip::AfterFailure: return "not run: -x stopped at an earlier failure";
        case Skip::DeselectedByNumber: return "deselected (--item)";
        case Skip::AfterMaxFail: return "not run: --maxfail stopped the run at an earlier failure";
    }
    return "";
}

PlanRun plan_run_of(const TestPlan &plan) {
    PlanRun run;
    run.plan_name = plan.name;
    run.plan_file = plan.path;
    for (const TestItem &item : plan.items) run.items.emplace_back(item);
    return run;
}

const char *verdict_text(const ItemRun &r) {
    if (r.state == ItemState::Running) return "RUNNING";
    return outcome_text(r.outcome());
}

std::vector<Outcome> outcomes(const PlanRun &run) {
    std::vector<Outcome> out;
    for (const ItemRun &r : run.items) out.push_back(r.outcome());
    return out;
}

std::string summary_line(const PlanRun &run) {
    return summary_line(outcomes(run), run.items.size() - run.selected_count());
}

std::string failure_message(const ItemRun &r) {
    if (r.state == ItemState::Running) return "the run ended during this item";
    if (r.passed()) return "";
    if (r.skipped != Skip::No) return skip_text(r.skipped);
    if (r.state == ItemState::NotRun) return "";
    if (r.state == ItemState::NoAnswer) return r.note;
    if (r.interrupted) return "interrupted";
    if (r.recorded && !r.recorded->error.empty()) return r.recorded->error;
    if (!r.item.expect_fail) {
        // The module's status is the verdict; the values outside explain it.
        if (r.board) {
            std::string outside = failure_text(r.board->reported);
            if (!outside.empty()) return outside;
        }
        // A non-zero status falls through, so the message then reports the status rather than the
        // judgement.
        if (r.judgement && !r.judgement->passed() && r.status == 0) return r.judgement->failure_text();
    }
    // An item expected to fail that passed: say what it expected.
    if (r.item.expect_fail && r.module_ok())
        return "passed (status " + std::to_string(r.status) + "), but the item expects it to fail";
    // Builds, for example, "status -1: sensor(Acc) calibrate fail (expected to pass)".
    std::string message = "status " + std::to_string(r.status);
    std::string calibration = calibration_line(r);
    if (!calibration.empty()) message += ": " + calibration;
    if (!r.note.empty()) message += ", " + r.note;
    message += r.item.expect_fail ? " (expected to fail)" : " (expected to pass)";
    return message;
}

std::string calibration_line(const ItemRun &r) {
    if (r.item.subcmd != "calibration") return "";
    // Searched from the end, so the last matching line among those kept is the one returned.
    for (auto line = r.log.rbegin(); line != r.log.rend(); ++line)
        if (line->text.find(" calibrate ") != std::string::npos) return without_trailing_space(line->text);
    return "";
}

std::string item_message(const ItemRun &r) {
    if (r.item.is_step() && r.passed()) return r.last_result;  // "taken: Enter"
    // failure_message is empty for a passed item, so the expected failure has to be worded here.
    if (r.passed() && r.item.expect_fail)
        return "failed (status " + std::to_string(r.status) + "), as the item expects";
    if (r.marginal()) return marginal_message(r);
    return failure_message(r);
}

std::string format_log_line(const LogEntry &line) {
    return "[" + std::to_string(line.level) + "] " + line.step + ": " + without_trailing_space(line.text);
}

std::string signal_name(int signo) {
    const char *name = sigabbrev_np(signo);
    return name ? std::string("SIG") + name : std::to_string(signo);
}

// Inverts signal_name by trying each number. A signal without an abbreviation is named by its
// digits, so those digits are found too.
int signal_named(const std::string &name) {
    for (int signo = 1; signo < NSIG; ++signo)
        if (signal_name(signo) == name) return signo;
    return 0;
}

}  // namespace kivhost
