// The station's state as its units go.
#include "results/station_state_output.h"

#include "common/identity.h"
#include "record/stored_run.h"

namespace kivhost {

namespace {

// Holds one StationState, changes the fields an event affects and posts the whole of it, so
// whatever an event leaves alone carries over to the next row. A unit goes from run_started()
// through item_started() to unit_ended(). An empty station name marks that neither opened() nor
// run_started() has come yet, and until then the later events post nothing. No lock guards the
// state, so calls must not overlap.
std::string now_text() { return db_time(std::chrono::system_clock::now()); }

}  // namespace

// The writer gets a copy, so later changes here cannot touch a state it is still writing.
void StationStateOutput::post() {
    state_.updated_at = now_text();
    writer_.post(state_);
}

void StationStateOutput::opened(const std::string &station, const std::string &line,
                                const std::string &operator_name) {
    state_.station = !station.empty() ? station : host_name();
    state_.line = line;
    state_.operator_name = operator_name;
    state_.state = "idle";
    post();
}

// The verdict is left as it was, so the previous unit's outcome stays on the row while this one is
// tested. An alarm text still standing is dropped.
void StationStateOutput::run_started(const PlanRun &run) {
    const RunIdentity &id = run.identity;
    state_.station = !id.station.empty() ? id.station : id.host_name;
    state_.line = id.line;
    state_.state = "testing";
    state_.serial = id.serial;
    state_.operator_name = id.operator_name;
    state_.item.clear();
    state_.item_index = 0;
    state_.items = static_cast<long long>(run.selected_count());
    state_.unit_started_at = db_time(id.started);
    state_.item_started_at.clear();
    state_.alarm.clear();
    post();
}

void StationStateOutput::item_started(const PlanRun &run, size_t index) {
    state_.item = run.items[index].item.name;
    // Counted from 1, since 0 means no item: index 0 is posted as 1.
    state_.item_index = static_cast<long long>(index + 1);
    state_.items = static_cast<long long>(run.items.size());
    state_.item_started_at = now_text();
    post();
}

void StationStateOutput::unit_ended(const PlanRun &run) {
    if (state_.station.empty()) return;  // the unit never started
    state_.state = "idle";
    // An interruption outranks the other outcomes, whatever the items run so far gave. The serial
    // stays on the row with the verdict it belongs to.
    state_.verdict = run.interrupted() ? "INTERRUPTED" : run.passed() ? "PASS" : "FAIL";
    state_.item.clear();
    state_.item_index = 0;
    state_.item_started_at.clear();
    post();
}

void StationStateOutput::alarm(const std::string &text) {
    if (state_.station.empty()) return;
    state_.state = "alarm";
    state_.alarm = text;
    post();
}

void StationStateOutput::cleared() {
    if (state_.station.empty()) return;
    state_.state = "idle";
    state_.alarm.clear();
    post();
}

void StationStateOutput::stopped() {
    if (state_.station.empty() || state_.state == "alarm") return;  // an alarm stays until it is cleared
    state_.state = "stopped";
    post();
}

}  // namespace kivhost
