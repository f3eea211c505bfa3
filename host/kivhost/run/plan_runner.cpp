/*
 * Walks a plan's items in order on one session and keeps the registered outputs told as it goes.
 * module_init comes first; then each item goes either to the session or, for an operator's step,
 * to the step taker; module_deinit closes the run unless the module has stopped answering. The
 * shared PlanRun carries the state the outputs read, and its duration and end time are refreshed
 * before an item's start and finish are told.
 */
#include "run/plan_runner.h"

#include <algorithm>
#include <chrono>

#include "run/module_host.h"
#include "run/stream_recorder.h"

namespace kivhost {

bool tell_record(Console &console, const std::optional<RecordOutcome> &recorded) {
    if (!recorded) return true;
    if (recorded->error.empty()) {
        console.line(record_summary(*recorded));
        return true;
    }
    tell_error(console, recorded->error);
    return false;
}

bool PlanRunner::outputs_ok() const {
    return std::all_of(consumers_.begin(), consumers_.end(), [](const RunConsumer *c) { return c->ok(); });
}

PlanRunEnd PlanRunner::run(PlanRun &run) {
    PlanRunEnd end;
    auto now = [] { return std::chrono::system_clock::now(); };
    // Nothing has run yet, so the end equals the start and an output reading it in run_started
    // sees a run of zero length.
    run.identity.ended = run.identity.started;
    tell([&](RunConsumer &c) { c.run_started(run); });
    // Before the module is called: an output that cannot be written at all stops the run here.
    if (!outputs_ok()) {
        end.started = false;
        end.outputs_ok = false;
        return end;
    }

    bool records_ok = true;
    int failures = 0;
    // When init gives no answer the loop below takes no turn and module_deinit is skipped, but the
    // outputs are still told run_finished.
    end.stuck = !session_.init();
    if (end.stuck) end.stuck_reason = "no answer from module_init";
    Host &host = session_.host();
    for (size_t i = 0; i < run.items.size() && !end.stuck && !host.interrupted(); ++i) {
        ItemRun &slot = run.items[i];
        // Items left out beforehand get neither a started nor a finished call.
        if (slot.skipped != Skip::No) continue;
        // Told once the item is marked as running, so a run that ends abruptly says where.
        auto started = [&](const ItemRun &) {
            run.duration = session_.now();
            run.identity.ended = now();
            tell([&](RunConsumer &c) { c.item_started(run, i); });
        };
        auto progress = [&](const ItemRun &r, uint64_t readings) {
            double elapsed = session_.now() - r.start;
            tell([&](RunConsumer &c) { c.item_progress(run, i, readings, elapsed); });
        };
        if (slot.item.is_step()) {
            slot.state = ItemState::Running;
            slot.start = session_.now();
            started(slot);
            ItemRun done = step_taker_ ? step_taker_(run, i) : ItemRun(slot.item);
            if (!step_taker_) {
                done.state = ItemState::Answered;
                done.last_result = "taken at once";
            }
            // The outcome replaces the whole slot, so what was set in it before the step is copied
            // back. The duration is measured here, whatever the step taker filled in.
            done.skipped = slot.skipped;
            done.start = slot.start;
            done.duration = session_.now() - slot.start;
            slot = std::move(done);
        } else {
            session_.run(slot, started, progress);
        }
        // NoAnswer on a step means the operator did not take it in time; the module is not stuck,
        // so the run goes on.
        if (slot.state == ItemState::NoAnswer && !slot.item.is_step()) {
            end.stuck = true;
            end.stuck_reason = slot.item.name + ": " + slot.note;
        }
        if (slot.board) mark_marginal_values(*slot.board, marginal_share_);
        run.stop_signal = stop_signal();
        // A stop signal at a step ends the run there, at a station too, where it waits
        // for the unit under test: the operator is the one who stopped.
        bool step_cut = slot.item.is_step() && slot.interrupted;
        // The deferred signal is consulted only for a step that was cut short; after a module item
        // it is left alone.
        if (step_cut && !run.stop_signal) run.stop_signal = deferred_stop_signal();
        run.duration = session_.now();
        run.identity.ended = now();
        tell([&](RunConsumer &c) { c.item_finished(run, i); });
        if (step_cut) break;
        if (!tell_record(console_, slot.recorded)) records_ok = false;
        if (slot.ran() && !slot.passed()) ++failures;
        // With a limit of 2, the second failed item marks the items after it as left out and ends
        // the loop. After an interruption they are not marked: they stay NotRun with Skip::No,
        // which keeps `finished` false below.
        if (max_failures_ > 0 && failures >= max_failures_ && slot.ran() && !slot.passed() && !host.interrupted()) {
            for (size_t j = i + 1; j < run.items.size(); ++j)
                if (run.items[j].skipped == Skip::No) run.items[j].skipped = stop_why_;
            break;
        }
    }
    if (!end.stuck && !session_.deinit()) {
        end.stuck = true;
        end.stuck_reason = "no answer from module_deinit";
    }
    run.stop_signal = stop_signal();
    run.duration = session_.now();
    run.outside_log = session_.take_outside_log();
    // Finished: every item ran to its end, and the module answered throughout.
    run.finished = !end.stuck && !run.interrupted() &&
                   std::none_of(run.items.begin(), run.items.end(), [](const ItemRun &r) {
                       return (r.state == ItemState::NotRun && r.skipped == Skip::No) || r.interrupted;
                   });
    run.identity.ended = now();
    tell([&](RunConsumer &c) { c.run_finished(run); });
    end.outputs_ok = records_ok && outputs_ok();
    return end;
}

}  // namespace kivhost
