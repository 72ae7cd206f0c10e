// Recordings: every change of a card's 24 lines to a Value Change Dump (.vcd) or a CSV file
// (.csv), as quennet record and the Python package write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "rig.h"

namespace quennet::cli {

struct Recording {
  std::string path;
  bool force = false;  // overwrite a file that is there
  std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
  std::optional<double> seconds;  // how long; until the wait says stop when none
};

// Whether record writes a Value Change Dump to path (.vcd) rather than CSV (.csv); throws
// UsageError for a name with neither ending.
bool recordsVcd(const std::string& path);

// Records until the duration has passed or wait says stop, then closes the file whole.
// Throws Failure when the file cannot be made or written, or the card goes for good.
void recordLines(const RigCard& card, const Recording& recording, const LinePoller::Waiter& wait);

}  // namespace quennet::cli
