// The quennet commands. Each is one entry of the table in quennet.cpp: its usage, how its
// arguments fill a Config, and the function below that runs it and returns the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "cards.h"   // requireCard
#include "record.h"  // recordsVcd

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

  // lines, monitor, record, pulse. --count and --timeout (record's --duration) are above.
  std::vector<std::string> lines;  // monitor --lines, as given
  bool json = false;               // monitor --format json
  bool sinceStart = false;         // monitor --since-start
  std::chrono::nanoseconds interval = std::chrono::milliseconds(1);
  std::string file;  // record -o
  bool force = false;
  std::string line;  // pulse's OUTPUT, as given
  std::chrono::nanoseconds width{};
  std::optional<std::chrono::nanoseconds> period;
  bool low = false;
};

// card_commands.cpp: the cards through the four calls.
int list(const Config& config);
int read(const Config& config);
int write(const Config& config);
int watch(const Config& config);

// lines_command.cpp, monitor_command.cpp, record_command.cpp, pulse_command.cpp: the lines
// of a card, named in the labels file (rig.h).
int lines(const Config& config);
int monitor(const Config& config);
int record(const Config& config);
int pulse(const Config& config);

// sim_commands.cpp: the bank of simulated cards.
int simAdd(const Config& config);
int simStats(const Config& config);
int simReset(const Config& config);

}  // namespace quennet::cli
