// The library's clock: the monotonic clock in nanoseconds, precise or coarse.
#pragma once

#include <time.h>

#include <cstdint>

namespace quennet {

inline int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

inline int64_t monotonicNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

// Within a few milliseconds, but read in a few nanoseconds: for a check made on every call.
inline int64_t coarseNow() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return nanoseconds(now);
}

}  // namespace quennet
