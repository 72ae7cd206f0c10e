// Pulse timing: one output to its active level for a width and back to rest, once or as a
// train, each pulse placed from the start on the monotonic clock so that a long train keeps
// its rate whatever each wake-up and write costs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "rig.h"

namespace quennet::cli {

struct PulseTrain {
  uint64_t count = 1;
  std::chrono::nanoseconds width{};
  std::chrono::nanoseconds period{};  // from one pulse's start to the next one's
};

struct PulsesDone {
  uint64_t pulses = 0;   // begun and ended
  bool stopped = false;  // the wait was told to stop; the output is at rest again
  bool midPulse = false; // stopped while the output was active
};

// drive(true) switches the output to its active level, drive(false) back to rest; either
// throws when the card does not take it. wait sleeps until a time on the monotonic clock.
// Whatever ends the train (a stop, a write that fails, an exception from wait) leaves the
// output driven to rest once more, as far as the card takes it, before it returns or throws.
PulsesDone runPulses(const PulseTrain& train, const std::function<void(bool active)>& drive,
                     const LinePoller::Waiter& wait);

}  // namespace quennet::cli
