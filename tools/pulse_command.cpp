// quennet pulse: switches one output to its active level for a width and back, once or as a
// train, changing no other bit of the output register.
#include <chrono>
#include <optional>
#include <string>

#include "Quennet.h"
#include "cli.h"
#include "commands.h"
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
  const uint64_t count = config.changes.value_or(1);
  const std::chrono::nanoseconds period = config.period.value_or(2 * config.width);

  // Every edge is placed from the start on the monotonic clock, so a long train keeps its
  // rate whatever each wake-up and write costs.
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < count; ++done) {
    const auto begin = start + period * static_cast<int64_t>(done);
    if (waitUntil(begin, false) == Wake::kStop) {
      say(format("interrupted after %llu pulses; %s rests %s", static_cast<unsigned long long>(done),
                 output.c_str(), active ? "off" : "on"));
      return kFailed;
    }
    drive(active);
    const Wake wake = waitUntil(begin + config.width, false);
    drive(!active);
    if (wake == Wake::kStop) {
      say("interrupted; " + output + " is back " + (active ? "off" : "on"));
      return kFailed;
    }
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
