// A plan run as the results database keeps it: the rows of `runs`, `items`, `measurements`
// and `stream_figures`, made once from the run at its end. Both backends append this, and the
// spool hands it on from its SQLite file to a server unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/run_model.h"

namespace kivhost {

// Texts left empty are stored as NULL.
struct StoredMeasurement {
    std::optional<long long> attempt;  // unset: the value the item reported
    std::string name;
    std::optional<double> value;  // unset when not finite or not measured
    std::string value_text;       // "nan", "inf", "-inf" for a value that is not finite
    std::optional<double> low, high;
    bool low_missing = false, high_missing = false;
    std::string unit;
    bool inside = false;
};

struct StoredStream {
    long long readings = 0;
    std::optional<double> duration_s, rate_hz, max_gap_ms;
    long long non_finite = 0;
    bool stuck = false;
    std::string axes;  // a JSON object
};

struct StoredItem {
    long long position = 0;
    std::string name, subcmd, params, verdict;
    std::optional<long long> status;
    double duration_s = 0;
    std::string message;
    std::string expect = "pass";
    std::optional<double> timeout_s;
    std::vector<StoredMeasurement> measurements;
    std::optional<StoredStream> stream;
};

struct StoredRun {
    std::string uuid;  // made at the run's start; a run is stored once under it
    std::string plan_name, plan_path, plan_sha256;
    std::string started_at, ended_at;  // db_time() texts
    double duration_s = 0;
    bool finished = false, interrupted = false;
    long long stop_signal = 0;
    std::string outcome;
    long long total = 0, passed = 0, failed = 0, errors = 0, not_run = 0, interrupted_items = 0;
    std::string serial, station, line, operator_name, hostname, kivhost_version, module_path;
    std::optional<long long> module_size;
    std::string module_sha256, descriptor_name;
    long long descriptor_version = 0;
    std::string device_name, device_sha256;
    std::optional<long long> seed;
    std::string report_path;  // the JSON report the run wrote, absolute; empty: none
    std::vector<StoredItem> items;
};

// "2026-12-23T06:12:03.123Z", the form every time in the database takes.
std::string db_time(std::chrono::system_clock::time_point at);

// The rows of a run: only items that ran to their end (one cut short holds half its figures;
// the run's counts say how many were not run or interrupted).
StoredRun stored_run(const PlanRun &run);

// A version 4 UUID from the system's random source ("3f0c...-4...-...").
std::string random_uuid();

// The id of a run stored before runs had one (schema 1): a name-based UUID (version 5) over
// every stored field of the run and of its items, measurements and stream figures, and its row
// id in its file. Copies of one file give their runs the same ids, so that a run sent from two
// copies lands once; two runs alike in every field are still two (their row ids differ). The
// migration to schema 2 and the reading of a schema-1 file as it is both use it.
std::string derived_run_uuid(const StoredRun &run, long long row_id);

}  // namespace kivhost
