// quennet pulse: switches one output to its active level for a width and back, once or as a
// train, changing no other bit of the output register.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "Quennet.h"
#include "cli.h"
#include "commands.h"
#include "rig.h"

namespace quennet::cli {
namespace {

// Each switch waits for the card's answer as quennet write does; a failed one has the
// resting level tried again, a gap apart, for as long.
constexpr auto kAnswerWait = std::chrono::milliseconds(2500);
constexpr auto kRestRetry = std::chrono::milliseconds(100);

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

  // Only this output is written, whatever else sets the others meanwhile; each switch is
  // followed to the card's answer. Empty when the card took it, else why not.
  auto drive = [&](bool on) -> std::string {
    using State = Delivery::State;
    Delivery delivery = card.card->sendOutputs(bit, on ? bit : 0);
    if (delivery.state == State::kPending)
      delivery = card.card->follow(delivery.sequence, std::chrono::steady_clock::now() + kAnswerWait);
    switch (delivery.state) {
      case State::kTaken: return {};
      case State::kPending: return "no answer from the device to the write";
      case State::kRefused:
      case State::kNoAnswer: break;
    }
    return delivery.why.empty() ? "the write did not reach the card" : delivery.why;
  };
  const bool active = !config.low;
  const std::string output = lineId(line);
  const char* const resting = active ? "off" : "on";
  // Back to rest, tried again while a device may yet answer; empty once it is there.
  auto rest = [&] {
    const auto until = std::chrono::steady_clock::now() + kAnswerWait;
    std::string why = drive(!active);
    while (!why.empty() && std::chrono::steady_clock::now() + kRestRetry < until) {
      std::this_thread::sleep_for(kRestRetry);
      why = drive(!active);
    }
    return why;
  };
  // A switch that failed ends the train; the output is put back at rest if the card lets it.
  auto failed = [&](const std::string& why) {
    say(card.described() + ": " + why);
    if (const std::string left = rest(); !left.empty())
      say(output + " could not be put back " + resting + ": " + left);
    else
      say(output + " is back " + resting);
    return kFailed;
  };
  // INT and TERM end it with status 1, as they always did; any other signal as 128 + its number.
  auto stopped = [] {
    const int signal = stopSignalNumber();
    return signal == SIGINT || signal == SIGTERM ? kFailed : 128 + signal;
  };
  const uint64_t count = config.changes.value_or(1);
  const std::chrono::nanoseconds period = config.period.value_or(2 * config.width);

  // Every edge is placed from the start on the monotonic clock, so a long train keeps its
  // rate whatever each wake-up and write costs.
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t done = 0; done < count; ++done) {
    const auto begin = start + period * static_cast<int64_t>(done);
    if (waitUntil(begin, false) == Wake::kStop) {
      say(format("interrupted after %llu pulses; %s rests %s", static_cast<unsigned long long>(done),
                 output.c_str(), resting));
      return stopped();
    }
    if (const std::string why = drive(active); !why.empty()) return failed(why);
    const Wake wake = waitUntil(begin + config.width, false);
    if (const std::string why = drive(!active); !why.empty()) return failed(why);
    if (wake == Wake::kStop) {
      say("interrupted; " + output + " is back " + resting);
      return stopped();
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
