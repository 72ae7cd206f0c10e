// quennet pulse: switches one output to its active level for a width and back, once or as a
// train, changing no other bit of the output register.
#include <chrono>
#include <optional>
#include <string>

#include "Quennet.h"
#include "cli.h"
#include "commands.h"
#include "pulses.h"
#include "rig.h"

namespace quennet::cli {

int pulse(const Config& config) {
  catchStopSignals();
  const RigCard card = openRigCard(config.card);
  const std::optional<int> given = parseOutputId(config.line);
  const int line = given ? *given : card.findLine(config.line);
  if (line < kFirstOutput)
    throw Failure{"'" + card.shownName(line) + "' is " + lineId(line) + ", an input; pulse switches outputs"};
  const uint32_t bit = 1u << (line - kFirstOutput);

  // Read, change the one bit, write: whatever else sets the other outputs meanwhile stays.
  auto drive = [&](bool on) {
    const uint32_t word = RelInPortL(card.number, kOutputOffset);
    if (!RelOutPortL(card.number, kOutputOffset, on ? word | bit : word & ~bit)) {
      const std::string fault = card.card->fault();
      throw Failure{card.described() + ": " + (fault.empty() ? "the write did not reach the card" : fault)};
    }
  };
  const bool active = !config.low;
  const std::string output = lineId(line);
  const PulseTrain train{config.changes.value_or(1), config.width, config.period.value_or(2 * config.width)};
  const PulsesDone done = runPulses(
      train, [&](bool on) { drive(on == active); },
      [](std::chrono::steady_clock::time_point when) { return waitUntil(when, false); });
  if (done.midPulse) {
    say("interrupted; " + output + " is back " + (active ? "off" : "on"));
    return kFailed;
  }
  if (done.stopped) {
    say(format("interrupted after %llu pulses; %s rests %s", static_cast<unsigned long long>(done.pulses),
               output.c_str(), active ? "off" : "on"));
    return kFailed;
  }
  return 0;
}

}  // namespace quennet::cli
