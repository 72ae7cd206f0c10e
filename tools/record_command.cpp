// quennet record: every change of a card's 24 lines to a Value Change Dump (.vcd) or a CSV
// file (.csv), until its duration has passed or it is stopped.
#include "commands.h"
#include "record.h"
#include "rig.h"

namespace quennet::cli {

int record(const Config& config) {
  catchStopSignals();
  const RigCard card = openRigCard(config.card);
  recordLines(card, {config.file, config.force, config.interval, config.seconds},
              [](std::chrono::steady_clock::time_point when) { return waitUntil(when, false); });
  return 0;
}

}  // namespace quennet::cli
