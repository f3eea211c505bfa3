// Counts heap allocations made by any thread of the benchmark process while counting is on.
#pragma once

#include <cstdint>

namespace bench {

void count_allocations(bool on);
uint64_t allocations();  // since the process started, counted only while on

}  // namespace bench
