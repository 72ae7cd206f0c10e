// Pulse timing: one output to its active level for a width and back to rest, once or as a
// train, each pulse placed from the start on the monotonic clock so that a long train keeps
// its rate whatever each wake-up and write costs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "rig.h"
#include "tools_api.h"

namespace quennet::cli {

struct PulseTrain {
  uint64_t count = 1;
  std::chrono::nanoseconds width{};
  std::chrono::nanoseconds period{};  // from one pulse's start to the next one's
};

struct PulsesDone {
  uint64_t pulses = 0;    // begun and ended
  bool stopped = false;   // the wait was told to stop; the output is at rest again
  bool midPulse = false;  // stopped while the output was active
  std::string fault;      // why a switch failed, which ended the train; empty when none did
  std::string restFault;  // after a fault: why the output could not be put back at rest
};

// Switches only the outputs of mask to bits (other writers' outputs stay as they are) and
// follows the write to the card's answer. Empty when the card took it, else why not.
std::string switchOnly(Card& card, uint32_t mask, uint32_t bits);

// drive(true) switches the output to its active level, drive(false) back to rest; each
// returns empty when the card took it, else why not. wait sleeps until a time on the
// monotonic clock. A switch that fails ends the train, and the resting level is tried again,
// a gap apart, while a device may yet answer (fault, restFault). An exception from wait or
// drive leaves the output driven to rest once more, as far as the card takes it.
PulsesDone runPulses(const PulseTrain& train, const std::function<std::string(bool active)>& drive,
                     const LinePoller::Waiter& wait);

}  // namespace quennet::cli
