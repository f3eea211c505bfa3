// The ranges kivhost accepts for its numbers and the sizes of what it keeps: one table, so
// every reader and every store agrees on them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivhost::bounds {

// Input files are read whole; these bound what a mistaken path (a device, a huge log) costs.
constexpr size_t kTomlBytes = 16u << 20;    // device profiles and test plans
constexpr size_t kReplayBytes = 256u << 20;  // a replayed signal's samples
constexpr size_t kReplaySamples = 1u << 22;  // about 50 MB once read
constexpr size_t kReportBytes = 256u << 20;  // a plan's JSON report, read back for its page

// A stream or a wait: above 0 and at most a week, long enough for any soak test and far
// from where a count of nanoseconds overflows.
constexpr double kMaxSeconds = 7 * 24 * 3600.0;

// The latest time a replayed sample may carry, in seconds (about 136 years): far beyond any
// record, and far from where its nanoseconds overflow, even over a loop of the replay.
constexpr double kMaxReplayTime = 4294967296.0;

// The simulated phone's sensor list: real phones carry a few dozen sensors.
constexpr int kMaxListCount = 4096;

// Device profiles down one chain of bases: each base is one more profile read within the last.
constexpr size_t kMaxBaseDepth = 32;

// What a report keeps of one item: the first and the last of its log lines and results, with
// the totals. A stream's figures cover every reading.
constexpr size_t kKeptHead = 500;
constexpr size_t kKeptTail = 500;

// Longest result text kept whole; the module's own texts are at most 256 bytes.
constexpr size_t kResultBytes = 512;

// Lines waiting for a slow standard output before live lines are dropped.
constexpr size_t kPendingOutputBytes = 1u << 20;

}  // namespace kivhost::bounds
