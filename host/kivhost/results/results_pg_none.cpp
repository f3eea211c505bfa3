// The PostgreSQL backend of a kivhost built without libpqxx (a libc++ build: Debian's libpqxx
// is built against libstdc++). Naming a server is then an error of its own.
#include "results/results_pg.h"

namespace kivhost {

struct PgStore::Connection {};

PgStore::PgStore(std::string conninfo, std::string shown) : conninfo_(std::move(conninfo)), shown_(std::move(shown)) {}
PgStore::PgStore(PgStore &&other) noexcept
    : conninfo_(std::move(other.conninfo_)), shown_(std::move(other.shown_)), c_(std::move(other.c_)) {}
PgStore::~PgStore() = default;

PgStore PgStore::open(const std::string &conninfo, bool) {
    throw DbError("cannot open results database '" + masked_target(conninfo) +
                      "': this kivhost was built without PostgreSQL (its C++ library cannot link libpqxx)",
                  DbError::Kind::kRefused);
}

bool PgStore::append(const StoredRun &) { return false; }
void PgStore::append_alarm(const StoredAlarm &) {}
History PgStore::history(const HistoryQuery &) { return {}; }
std::vector<SeenItem> PgStore::board_items(const RunFilter &, const std::string &) { return {}; }
std::vector<std::string> PgStore::plan_names() { return {}; }
UnitYield PgStore::unit_yield(const RunFilter &) { return {}; }
UnitLookup PgStore::look_up_unit(const std::string &, const std::string &) { return {}; }
UnitHistory PgStore::unit_history(const std::string &, size_t) { return {}; }
FailureRanking PgStore::failure_reasons(const RunFilter &, size_t) { return {}; }
FailingUnits PgStore::failing_units(const RunFilter &, size_t) { return {}; }
LineAlarms PgStore::line_alarms(const RunFilter &, size_t) { return {}; }
std::vector<YieldCell> PgStore::yield_cells(const RunFilter &) { return {}; }

}  // namespace kivhost
