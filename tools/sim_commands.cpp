// The commands on the bank of simulated cards: sim add, sim stats and sim reset.
#include <cstdio>
#include <string>

#include "bank.h"
#include "cli.h"
#include "commands.h"
#include "numbering.h"
#include "simulated.h"

namespace quennet::cli {

int simAdd(const Config& config) {
  const quennet::BankLocation location = quennet::bankLocation();
  if (auto fault = quennet::prepareFolder(location); !fault.empty()) throw Failure{fault};
  const uint32_t flags = config.loopback ? quennet::kLoopback : 0;
  const Result<int32_t> index = quennet::addCard(location.file, config.deviceId, flags, config.name);
  if (!index) throw Failure{index.fault()};
  const int32_t card = quennet::cardNumber(quennet::simulatedKind, *index);
  std::printf("%d\n", card);
  if (std::string fault = outputFault(); !fault.empty())
    throw Failure{"card " + std::to_string(card) + " added, but " + fault};
  return 0;
}

int simStats(const Config& config) {
  const auto counters = quennet::simulatedCounters(requireCard(config.card));
  if (!counters) throw Failure{"card " + std::to_string(config.card) + " is not simulated"};
  std::printf("reads=%llu writes=%llu\n", static_cast<unsigned long long>(counters->reads),
              static_cast<unsigned long long>(counters->writes));
  return 0;
}

int simReset(const Config&) {
  const quennet::BankLocation location = quennet::bankLocation();
  if (auto fault = quennet::privateFolderFault(location.folder); !fault.empty()) throw Failure{fault};
  if (auto fault = quennet::removeBank(location.file); !fault.empty()) throw Failure{fault};
  return 0;
}

}  // namespace quennet::cli
