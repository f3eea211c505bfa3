// What a station is doing now, one row a station (the table station_state), for the line's
// live page. The station writes it as units and items start and end, fire-and-forget: a
// thread of its own, a connection of its own, a short bound on every write and a queue of one
// (the latest state), so that a slow or absent database costs a unit nothing. A state that
// could not be written within a few tries is dropped, never spooled: the next one says more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kivhost {

struct StationState {
    std::string station, line;
    std::string state;  // "idle", "testing", "alarm" or "stopped"
    std::string serial, operator_name;
    std::string item;          // the item under test; empty between items
    long long item_index = 0;  // 1, 2, ... of `items`; 0: none
    long long items = 0;
    std::string unit_started_at, item_started_at;  // db_time() texts; empty: none
    std::string verdict;  // the last unit's outcome (PASS, FAIL, INTERRUPTED); empty: none yet
    std::string alarm;    // what the alarm says while the state is "alarm"
    std::string updated_at;
};

// The PostgreSQL channel that every write NOTIFYs, with the station's name as its payload.
constexpr const char *kStationStateChannel = "kivhost_station_state";

class StationStateWriter {
  public:
    // How long one write may take before it is given up (and, on a server, its connection
    // dropped): the state is then a little late, never the unit.
    static constexpr std::chrono::milliseconds kWriteBound{200};
    static constexpr std::chrono::milliseconds kConnectBound{1000};
    // A write that failed (the file's lock held by another station, say) is tried this many
    // times in all, this long apart, unless a newer state replaces it.
    static constexpr int kTries = 3;
    static constexpr std::chrono::milliseconds kRetryPause{300};

    struct Counts {
        uint64_t posted = 0, written = 0, replaced = 0, failed = 0;
    };

    // `target`: a SQLite file's path or a PostgreSQL connection string, already opened (and
    // migrated) by the run's own output. Nothing is connected before the first post.
    explicit StationStateWriter(std::string target);
    // Writes the last state posted, if any, within the bounds above.
    ~StationStateWriter();
    StationStateWriter(const StationStateWriter &) = delete;
    StationStateWriter &operator=(const StationStateWriter &) = delete;

    // Never waits for the database: the state replaces one not yet written.
    void post(StationState state);
    Counts counts();

    class Connection;  // one backend's, on the writer's thread only

  private:
    void write_loop();

    std::string target_;
    std::mutex lock_;  // guards pending_, stopping_, counts_
    std::condition_variable wake_;
    std::optional<StationState> pending_;
    bool stopping_ = false;
    Counts counts_;
    std::unique_ptr<Connection> connection_;  // the writer thread's alone
    std::thread writer_;
};

}  // namespace kivhost
