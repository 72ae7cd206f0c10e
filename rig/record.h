// Recordings: every change of a card's lines to a Value Change Dump (.vcd) or a CSV file
// (.csv), as quennet record and the Python package write them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "rig.h"

namespace quennet::cli {

struct Recording {
  std::string path;
  bool force = false;  // overwrite a file that is there
  std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
  std::optional<std::chrono::nanoseconds> duration;  // how long; until the wait says stop when none
  uint32_t lines = kAllLines;                        // the lines recorded (bit k: line k)
  bool utc = false;                                  // times of day in UTC rather than local time
};

// Whether record writes a Value Change Dump to path (.vcd) rather than CSV (.csv); throws
// UsageError for a name with neither ending.
bool recordsVcd(const std::string& path);

// Records until the duration has passed or wait says stop, then closes the file whole: the
// last row (CSV) or the end time (a dump) and every change seen before it, also when the card
// goes. A FIFO is waited for (with wait) until it has a reader. Throws Failure when the file
// cannot be made or written, or the card goes for good.
void recordLines(const RigCard& card, const Recording& recording, const LinePoller::Waiter& wait);

}  // namespace quennet::cli
