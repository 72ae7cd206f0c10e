#include "pulses.h"

#include <exception>

namespace quennet::cli {

PulsesDone runPulses(const PulseTrain& train, const std::function<void(bool active)>& drive,
                     const LinePoller::Waiter& wait) {
  const auto start = std::chrono::steady_clock::now();
  PulsesDone done;
  bool active = false;
  try {
    for (; done.pulses < train.count; ++done.pulses) {
      const auto begin = start + train.period * static_cast<int64_t>(done.pulses);
      if (wait(begin) == Wake::kStop) {
        done.stopped = true;
        return done;
      }
      active = true;
      drive(true);
      const Wake wake = wait(begin + train.width);
      drive(false);
      active = false;
      if (wake == Wake::kStop) {
        done.stopped = done.midPulse = true;
        return done;
      }
    }
  } catch (...) {
    // The first fault is the one to tell; putting the output back is only tried.
    if (active) {
      try {
        drive(false);
      } catch (...) {
      }
    }
    throw;
  }
  return done;
}

}  // namespace quennet::cli
