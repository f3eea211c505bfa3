// A libpq connection with bounded waits, through libpq's asynchronous calls and poll().
#include "results/pg_link.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>

#include "results/results_store.h"

namespace kivhost {

namespace {

// A null message gives an empty string; without a newline, find() returns npos and the whole text
// is kept.
std::string first_line(const char *text) {
    std::string line = text ? text : "";
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
}

// Clamped at 0 because poll() takes a negative timeout as no limit: a deadline 5 ms past gives 0,
// one look without waiting, not -5.
int remaining_ms(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

PgLink::PgLink(const std::string &conninfo, const std::string &shown, std::chrono::milliseconds bound)
    : shown_(shown) {
    auto until = std::chrono::steady_clock::now() + bound;
    c_ = PQconnectStart(conninfo.c_str());
    if (!c_) fail("open", "out of memory");
    if (PQstatus(c_) == CONNECTION_BAD) fail("open", first_line(PQerrorMessage(c_)));
    // libpq wants the first wait to be for writing, before PQconnectPoll() has been called at all;
    // after that its return value says which way to wait.
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) fail("open", first_line(PQerrorMessage(c_)));
        if (!wait_socket(state == PGRES_POLLING_WRITING, until))
            fail("reach", "no answer within " + std::to_string(bound.count()) + " ms");
        state = PQconnectPoll(c_);
    }
    // Nonblocking, so that sending a large statement cannot stall inside libpq; query() flushes
    // the rest itself under its deadline.
    if (PQsetnonblocking(c_, 1) != 0) fail("open", first_line(PQerrorMessage(c_)));
}

PgLink::~PgLink() {
    if (c_) PQfinish(c_);
}

// Marks the link broken before throwing, as an exchange cut off midway leaves the connection in no
// state for another statement.
void PgLink::fail(const std::string &doing, const std::string &why) {
    broken_ = true;
    throw DbError("cannot " + doing + " results database '" + shown_ + "': " + why, DbError::Kind::kUnreachable);
}

// False means the deadline passed, there is no socket or poll() failed. A signal only restarts the
// wait, with the time left counted anew from `until`.
bool PgLink::wait_socket(bool for_write, std::chrono::steady_clock::time_point until) {
    for (;;) {
        pollfd fd{PQsocket(c_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        if (fd.fd < 0) return false;
        int ready = poll(&fd, 1, remaining_ms(until));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::vector<PgLink::Row> PgLink::query(const std::string &sql, const std::vector<Value> &params,
                                       std::chrono::milliseconds bound) {
    // One deadline covers sending and receiving: with a bound of 2000 ms, 1500 spent flushing
    // leave 500 for the rows.
    auto until = std::chrono::steady_clock::now() + bound;
    std::vector<const char *> values;
    // These pointers borrow from `params`, which outlives the send; a null pointer is sent as
    // NULL.
    for (const Value &v : params) values.push_back(v ? v->c_str() : nullptr);
    if (!PQsendQueryParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0))
        fail("query", first_line(PQerrorMessage(c_)));
    for (;;) {
        int flushed = PQflush(c_);
        if (flushed == 0) break;
        if (flushed < 0 || !wait_socket(true, until)) fail("query", "no answer within " + std::to_string(bound.count()) + " ms");
    }
    std::vector<Row> rows;
    std::string error;
    for (;;) {
        // PQgetResult() would block while libpq is busy, so input is awaited here, where the
        // deadline holds.
        while (PQisBusy(c_)) {
            if (!wait_socket(false, until)) fail("query", "no answer within " + std::to_string(bound.count()) + " ms");
            if (!PQconsumeInput(c_)) fail("query", first_line(PQerrorMessage(c_)));
        }
        PGresult *result = PQgetResult(c_);
        if (!result) break;
        ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK) {
            for (int r = 0; r < PQntuples(result); ++r) {
                Row row;
                for (int f = 0; f < PQnfields(result); ++f)
                    row.push_back(PQgetisnull(result, r, f) ? Value() : Value(PQgetvalue(result, r, f)));
                rows.push_back(std::move(row));
            }
        } else if (status != PGRES_COMMAND_OK && error.empty()) {
            // Kept rather than thrown, since results must be read until null before the connection
            // takes another statement.
            error = first_line(PQresultErrorMessage(result));
        }
        PQclear(result);
    }
    // Checked before the statement's own error: a lost connection breaks the link, while a refused
    // statement leaves it usable.
    if (PQstatus(c_) == CONNECTION_BAD) fail("query", error.empty() ? first_line(PQerrorMessage(c_)) : error);
    if (!error.empty()) throw DbError("cannot read results database '" + shown_ + "': " + error, DbError::Kind::kRefused);
    return rows;
}

int PgLink::wait_notifications(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    int count = 0;
    for (;;) {
        // Input is taken in before any wait, so notifications that have already arrived count at
        // once. Readable data that holds none leads to another wait under the same deadline.
        if (!PQconsumeInput(c_)) fail("listen to", first_line(PQerrorMessage(c_)));
        while (PGnotify *n = PQnotifies(c_)) {
            ++count;
            PQfreemem(n);
        }
        if (count || !wait_socket(false, until)) return count;
    }
}

}  // namespace kivhost
