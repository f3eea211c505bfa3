// A station's state row as an output of its units: testing (the serial, the item, since when)
// as a unit and each item start, idle with the unit's verdict once the unit is stored, the
// alarm, stopped at the station's end. Posted to a StationStateWriter: it never waits.
#pragma once

#include <string>

#include "record/run_consumer.h"
#include "results/station_state.h"

namespace kivhost {

class StationStateOutput : public RunConsumer {
  public:
    // `target`: the resolved database the station's runs go to.
    explicit StationStateOutput(const std::string &target) : writer_(target) {}

    // The station is up, waiting for its first unit (an empty station: the host's name).
    void opened(const std::string &station, const std::string &line, const std::string &operator_name);
    void run_started(const PlanRun &run) override;
    void item_started(const PlanRun &run, size_t index) override;
    // After the unit's run is in the database (or the spool): idle, with its verdict.
    void unit_ended(const PlanRun &run);
    void alarm(const std::string &text);
    void cleared();  // a supervisor cleared the alarm: idle again
    void stopped();

  private:
    void post();
    StationState state_;
    StationStateWriter writer_;
};

}  // namespace kivhost
