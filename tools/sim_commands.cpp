// The commands on the bank of simulated cards: sim add, sim stats and sim reset.
#include <cstdio>
#include <string>

#include "cards.h"
#include "cli.h"
#include "commands.h"
#include "tools_api.h"

namespace quennet::cli {
namespace {

// Checks the name before adding the card, so a bad name is a usage error and addBankCard is never
// reached. After the card's number is printed, a fault reported by outputFault still throws, but
// the message says the card was added, because it already is.
int simAdd(Arguments args) {
  // Keeps kDefaultDeviceId unless --id replaces it, so the help text's default must follow that
  // constant.
  uint32_t deviceId = kDefaultDeviceId;
  bool loopback = false;
  const std::vector<std::string_view> operands = parseOptions(
      kSimAddCommand, args,
      {{"id", 0, "ID", "the card's device id (0x0FC0 unless given)",
        [&](std::string_view value) { deviceId = parseWord(value, "device id"); }},
       {"loopback", 0, nullptr, "wire each output to the input of the same number",
        [&](std::string_view) { loopback = true; }}});
  expectArguments(kSimAddCommand, operands.size(), 1, 1);
  const std::string_view name = operands[0];
  if (Result<void> named = quennet::checkCardName(name); !named) throw UsageError{named.fault()};
  const Result<int32_t> added = quennet::addBankCard(deviceId, loopback, name);
  if (!added) throw Failure{added.fault()};
  const int32_t card = *added;
  // The number alone on its own line of standard output, so a script can capture it.
  std::printf("%d\n", card);
  if (std::string fault = outputFault(); !fault.empty())
    throw Failure{"card " + std::to_string(card) + " added, but " + fault};
  return 0;
}

int simStats(Arguments args) {
  const std::vector<std::string_view> operands = parseOptions(kSimStatsCommand, args, {});
  expectArguments(kSimStatsCommand, operands.size(), 1, 1);
  const int32_t card = parseCard(operands[0]);
  // An empty counters result means the card is not in the bank of simulated cards, and is reported
  // as such.
  const auto counters = quennet::bankCounters(requireCard(card));
  if (!counters) throw Failure{"card " + std::to_string(card) + " is not simulated"};
  // Both counters are widened to unsigned long long so they match %llu whatever their own width.
  std::printf("reads=%llu writes=%llu\n", static_cast<unsigned long long>(counters->reads),
              static_cast<unsigned long long>(counters->writes));
  return 0;
}

int simReset(Arguments args) {
  // Accepts neither options nor operands: the minimum and maximum operand counts are both 0.
  expectArguments(kSimResetCommand, parseOptions(kSimResetCommand, args, {}).size(), 0, 0);
  if (Result<void> removed = quennet::removeBankFile(); !removed) throw Failure{removed.fault()};
  return 0;
}

}  // namespace

// Fields are the command's words, its usage line, a one-line summary, the full help and its
// handler.
const Command kSimAddCommand{"sim add", "[--id ID] [--loopback] NAME", "append a simulated card, print its number",
                      "Appends a simulated card named NAME to the bank, making the bank when there is\n"
                      "none, and prints its card number.",
                      simAdd};

const Command kSimStatsCommand{"sim stats", "CARD", "print reads=N writes=N of a simulated card",
                        "Prints how many times the simulated card's registers were read and written.", simStats};

const Command kSimResetCommand{"sim reset", "", "remove the bank of simulated cards",
                        "Removes the bank of simulated cards; a file there that is not a bank is left.", simReset};

}  // namespace quennet::cli
