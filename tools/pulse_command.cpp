// quennet pulse: switches one output to its active level for a width and back, once or as a
// train, changing no other bit of the output register.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>

#include "Quennet.h"
#include "cli.h"
#include "commands.h"
#include "pulses.h"
#include "rig.h"

namespace quennet::cli {
namespace {

struct PulseConfig {
  int32_t card = 0;
  std::string line;  // OUTPUT, as given
  std::chrono::nanoseconds width{};
  std::optional<uint64_t> changes;  // the number of pulses
  std::optional<std::chrono::nanoseconds> period;
  bool low = false;
};

std::chrono::nanoseconds parsePulseTime(std::string_view text, const char* what) {
  return parseDuration(text, what, TimeUnit::kMilliseconds, std::chrono::microseconds(1), std::chrono::hours(24));
}

PulseConfig parse(Arguments args) {
  PulseConfig config;
  const std::vector<std::string_view> operands = parseOptions(
      kPulseCommand, args,
      {{"count", 'n', "N", "N pulses (1 unless given)", [&](std::string_view value) { config.changes = parseCount(value); }},
       {"period", 'p', "TIME", "one pulse every TIME (twice WIDTH unless given; bare milliseconds)",
        [&](std::string_view value) { config.period = parsePulseTime(value, "period"); }},
       {"low", 'l', nullptr, "active low: the output rests on and each pulse switches it off",
        [&](std::string_view) { config.low = true; }}});
  expectArguments(kPulseCommand, operands.size(), 3, 3);
  config.card = parseCard(operands[0]);
  config.line = operands[1];
  parseOutputId(config.line);
  config.width = parsePulseTime(operands[2], "width");
  if (config.period && *config.period <= config.width) throw UsageError{"the period must be longer than the width"};
  return config;
}

int pulse(Arguments args) {
  const PulseConfig config = parse(args);
  catchStopSignals(true);
  const RigCard card = openRigCard(config.card);
  const std::optional<int> given = parseOutputId(config.line);
  const int line = given ? *given : card.findLine(config.line);
  if (line < kFirstOutput)
    throw Failure{"'" + card.shownName(line) + "' is " + lineId(line) + ", an input; pulse switches outputs"};
  const uint32_t bit = 1u << (line - kFirstOutput);

  const bool active = !config.low;
  const std::string output = lineId(line);
  const char* const resting = active ? "off" : "on";
  // INT and TERM end it with status 1, as they always did; any other signal as 128 + its number.
  auto stopped = [] {
    const int signal = stopSignalNumber();
    return signal == SIGINT || signal == SIGTERM ? kFailed : 128 + signal;
  };
  const PulseTrain train{config.changes.value_or(1), config.width, config.period.value_or(2 * config.width)};
  const PulsesDone done = runPulses(
      train, [&](bool on) { return switchOnly(*card.card, bit, on == active ? bit : 0); },
      [](std::chrono::steady_clock::time_point when) { return waitUntil(when, false); });
  if (!done.fault.empty()) {
    // A switch that failed ended the train; the output was put back at rest if the card let it.
    say(card.described() + ": " + done.fault);
    if (!done.restFault.empty())
      say(output + " could not be put back " + resting + ": " + done.restFault);
    else
      say(output + " is back " + resting);
    return kFailed;
  }
  if (done.midPulse) {
    say("interrupted; " + output + " is back " + resting);
    return stopped();
  }
  if (done.stopped) {
    say(format("interrupted after %llu pulses; %s rests %s", static_cast<unsigned long long>(done.pulses),
               output.c_str(), resting));
    return stopped();
  }
  return 0;
}

}  // namespace

const Command kPulseCommand{"pulse", "CARD OUTPUT WIDTH [OPTION...]", "switch one output on for WIDTH and off again",
                     "Switches OUTPUT (5, out5 or its name) on for WIDTH (500us, 50ms, 2s, 1min; bare\n"
                     "milliseconds) and off again, changing no other output; N times with --count.\n"
                     "Interrupted, it rests the output at once and exits 1.",
                     pulse};

}  // namespace quennet::cli
