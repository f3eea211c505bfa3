// The limits `kivhost limits --from-passing --write-plan` writes into a plan: rounded outward at
// the precision the module compares (it reads a limit as a double and compares floats), so that
// a value inside the proposed window is inside the written one too, and the proposals that are
// weak (few values, no spread) marked as such.
#pragma once

#include <cstddef>
#include <string>

namespace kivhost {

enum class LimitSide { Low, High };

// The text of a limit for a TOML plan: the float at or below `value` (Low) or at or above it
// (High), in the shortest text that the module reads back as that float ("1013.2971", never
// a "1013.3" above a low limit of 1013.297153).
std::string written_limit(double value, LimitSide side);

// Proposals from fewer values than this are marked as weak.
constexpr size_t kFewValues = 30;

// What makes a proposal from `count` values of spread `sd` weak: "from 12 values, fewer than
// 30", "with a spread of 0", both joined by "; ", or "" for none.
std::string proposal_caveat(size_t count, double sd);

}  // namespace kivhost
