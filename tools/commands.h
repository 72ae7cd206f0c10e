// The quennet commands. Each is one entry of the table in quennet.cpp: its usage, how its
// arguments fill a Config, and the function below that runs it and returns the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "card.h"

namespace quennet::cli {

// The command line, parsed: what any command may need.
struct Config {
  int32_t card = 0;
  uint32_t offset = kInputOffset;
  uint32_t value = 0;
  std::optional<uint64_t> changes;  // watch --count
  std::optional<double> seconds;    // watch --timeout
  uint32_t deviceId = kDefaultDeviceId;
  bool loopback = false;
  std::string name;
};

// card_commands.cpp: the cards through the four calls.
int list(const Config& config);
int read(const Config& config);
int write(const Config& config);
int watch(const Config& config);

// The card of that number; throws Failure when there is none or it cannot be used.
Card& requireCard(int32_t number);

// sim_commands.cpp: the bank of simulated cards.
int simAdd(const Config& config);
int simStats(const Config& config);
int simReset(const Config& config);

}  // namespace quennet::cli
