// quennet watch: a register word, then every change of it with its time.
#include <cstdio>
#include <optional>
#include <string>

#include "Quennet.h"
#include "cli.h"
#include "commands.h"
#include "rig.h"

namespace quennet::cli {
namespace {

struct WatchConfig {
  int32_t card = 0;
  uint32_t offset = kInputOffset;
  std::optional<uint64_t> changes;
  std::optional<std::chrono::nanoseconds> timeout;
  bool utc = false;
};

WatchConfig parse(Arguments args) {
  WatchConfig config;
  std::vector<Option> options{
      {"count", 'n', "N", "stop after N changes", [&](std::string_view value) { config.changes = parseCount(value); }},
      {"timeout", 't', "TIME", "stop after TIME (bare seconds, or 500ms, 2s, 1min)",
       [&](std::string_view value) { config.timeout = parseTimeout(value, "timeout"); }}};
  for (Option& option : timeZoneOptions(config.utc)) options.push_back(std::move(option));
  const std::vector<std::string_view> operands = parseOptions(kWatchCommand, args, options);
  expectArguments(kWatchCommand, operands.size(), 1, 2);
  config.card = parseCard(operands[0]);
  if (operands.size() == 2) config.offset = parseOffset(operands[1]);
  return config;
}

int watch(Arguments args) {
  const WatchConfig config = parse(args);
  catchStopSignals();
  // A card that left reads 0; that is no change to print. One that may come back by itself
  // (a device on the network) is waited for, and its absence and return are told once each.
  const RigCard card = openRigCard(config.card, false);
  // Looked at every millisecond: a change shorter than that may pass unseen.
  LinePoller poller(card, std::chrono::milliseconds(1), config.timeout, true,
                    [&] { return RelInPortL(config.card, config.offset); });
  auto show = [&](const LinePoller::Reading& reading) {
    std::printf("%s  0x%08X\n", isoTime(reading.wall, config.utc).c_str(), reading.lines);
    if (std::string fault = outputFault(); !fault.empty()) throw Failure{fault};
    return !readerGone();
  };
  if (!show(poller.first())) return 0;
  uint32_t last = poller.first().lines;
  uint64_t changes = 0;
  LinePoller::Reading reading;
  while ((!config.changes || changes < *config.changes) && poller.next(reading)) {
    if (reading.lines == last) continue;
    if (!show(reading)) break;
    last = reading.lines;
    ++changes;
  }
  return 0;
}

}  // namespace

const Command kWatchCommand{"watch", "CARD [OFFSET] [OPTION...]", "print a register word, then every change with its time",
                     "Prints the register word at OFFSET (4, the inputs, unless given) with the time,\n"
                     "then every change of it as it is seen, until interrupted, N changes are seen\n"
                     "or the timeout has passed. A remote card that cannot be reached is waited for.",
                     watch};

}  // namespace quennet::cli
